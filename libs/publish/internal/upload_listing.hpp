#pragma once
// The bundle of an upload folder in its two steps: the folder listed (each regular file's path,
// the folder it is in and the status it had), then each listed file read into the bundle. A file
// that is not, when read, what was listed (grown, shrunk, replaced) ends the second step.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "publish/internal/bundle.hpp"
#include "sys/confined.hpp"
#include "sys/files.hpp"

namespace moltravine::publish::internal {

// A regular file found below the upload folder.
struct ListedFile {
  std::string path;       // "/"-joined, relative, invalid UTF-8 replaced
  std::string directory;  // the folder it is in, relative, as the system spells it
  std::string name;
  sys::FileStatus status;
};

// The upload folder, held open, and its regular files in byte order of their paths.
struct ListedUpload {
  sys::ConfinedRoot root;
  std::vector<ListedFile> files;
};

// Lists every regular file below `dir`, links skipped; the first listing error ends it.
std::expected<ListedUpload, std::string> list_upload(const std::string& dir);

// The bundle of the listed files, read now.
std::expected<UploadBundle, std::string> bundle_listed_upload(const ListedUpload& upload,
                                                              const std::optional<std::string>& name,
                                                              const std::optional<std::string>& description);

}  // namespace moltravine::publish::internal
