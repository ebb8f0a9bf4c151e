#include "package/web/remote_objects.hpp"

#include <gtest/gtest.h>

#include "package/web/remote_index.hpp"

namespace moltravine::package {
namespace {

// Remote files are the package's own, whose paths may hold bidirectional and zero-width
// characters: the messages about them show them in their display form.
TEST(RemoteFiles, PathsInMessagesShowTheirDisplayForm) {
  const std::string rlo = "\xe2\x80\xae";
  Package package{{}, ArchiveSource{}, {}, {}, {}, {}, true, {}};
  auto settings = parse_remote_keys("*.bin", "https://cdn.example.com/", std::nullopt);
  ASSERT_TRUE(settings && *settings);
  package.manifest.remote = **settings;
  package.manifest.entry = rlo + "main.bin";
  auto marked = author_remote_files(package, std::nullopt, {});
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error(), "engine.remote.files marks \\u{202e}main.bin, which the package must hold itself");

  package.manifest.entry = "main.js";
  package.files[rlo + "big.bin"] = kMaxRemoteFileBytes + 1;
  auto large = author_remote_files(package, std::nullopt, {});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "\\u{202e}big.bin: remote files are at most 512 MiB each");
}

}  // namespace
}  // namespace moltravine::package
