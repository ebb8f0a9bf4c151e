#pragma once
// The opener's own steps, shared by its directory and archive paths and by its tests.

#include <expected>
#include <string>
#include <string_view>

#include "package/access/package.hpp"
#include "package/access/walk.hpp"

namespace moltravine::package {

// The common last stage of both kinds of package: reads and checks moltravine.txt through the
// source, checks the files it names and that the remote settings did not change.
std::expected<Package, PackageError> finish_package(bool is_archive, std::string canonical_path, OpenState state,
                                                    PackageSource source);

// Parses the bytes of the first manifest read and keeps its remote settings, or its error.
void record_first_manifest(OpenState& state, std::string_view bytes);

// True when `path` stays in the package; otherwise records its exclusion (unless that path is
// already recorded) and returns false.
bool note_exclusion(OpenState& state, const ExcludeRules& rules, std::string_view path);

}  // namespace moltravine::package
