#pragma once
// Copies of the sample engine release for tests of how a release folder is found.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/peer.hpp"

namespace moltravine::test {

// A copy of the release hosting root `release` at `to` whose versions.json says 1.58.0 was
// withdrawn ("withdrawn"): a run refused as revoked shows that the index beside the version
// folder was read.
inline void copy_withdrawn_release(const std::filesystem::path& release, const std::filesystem::path& to) {
  std::filesystem::copy(release, to, std::filesystem::copy_options::recursive);
  std::string index = read_file(to / "versions.json");
  const std::string entry = "\"version\": \"1.58.0\",";
  ASSERT_NE(index.find(entry), std::string::npos);
  index.replace(index.find(entry), entry.size(), entry + " \"revoked\": \"withdrawn\",");
  write_file(to / "versions.json", index);
}

// What `package --web` says of `--manifest MANIFEST` naming the withdrawn release's folder, or a
// link to it (`link`).
inline std::string withdrawn_release_refusal(const std::string& manifest, bool link) {
  if (link) return "moltravine: " + manifest + ": the release directory is a link, not a directory\n";
  return "moltravine: release 1.58.0 is revoked (withdrawn): pin a newer release with --engine-version\n";
}

}  // namespace moltravine::test
