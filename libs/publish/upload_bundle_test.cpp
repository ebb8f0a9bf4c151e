// The bundle of an upload folder, against the files archived whole in memory and compressed by
// the whole-input encoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/bytes.hpp"
#include "base/endian.hpp"
#include "compress/checksum.hpp"
#include "compress/deflate.hpp"
#include "compress/tar.hpp"
#include "package/manifest/lines.hpp"
#include "package/web/remote_index.hpp"
#include "publish/bundle.hpp"
#include "support/peer.hpp"

namespace moltravine::publish {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Made from its files read in pieces, byte for byte the bundle of the whole files.
TEST(UploadBundle, ReadInPiecesIsTheBundleOfTheWholeFiles) {
  test::TempDir dir;
  std::mt19937 rng(7);
  std::vector<compress::TarEntry> expected;
  auto add = [&](const std::string& path, std::string data) {
    test::write_file(dir / path, data);
    if (path == "moltravine.txt") data = package::set_manifest_values(data, "Named", std::nullopt);
    if (path != "build-report.json")
      expected.push_back({path == "moltravine.txt" ? path : "client/" + path, bytes(data), 0644});
  };
  add("moltravine.txt", "name=Old\nengine.remote.files=m/**\nengine.remote.urls=platform\n");
  add("build-report.json", "{}");
  add("moltravine-remote.json", package::write_remote_index({}, {}));
  for (size_t size : {0u, 511u, 512u, 32769u, 1048576u, 1048577u, 2500000u}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng() % (size % 2 ? 256 : 5));
    add("f" + std::to_string(size), data);
    add("sub/g" + std::to_string(size), data.substr(size / 3));
  }
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  const auto archive = compress::write_tar(expected);
  ASSERT_TRUE(archive);
  auto encoder = compress::deflate_encoder_new(base::make_shared_bytes(*archive), {2147483647, 2147483647, 1048576, 32768, 32}, false);
  ASSERT_TRUE(encoder);
  while (!*compress::deflate_step(*encoder)) {}
  const auto deflated = compress::finish_deflate(std::move(*encoder));
  ASSERT_TRUE(deflated);
  std::vector<uint8_t> reference = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
  reference.insert(reference.end(), deflated->begin(), deflated->end());
  base::append_le32(reference, compress::crc32(*archive));
  base::append_le32(reference, static_cast<uint32_t>(archive->size()));

  auto bundle = upload_bundle(dir.path().string(), "Named", std::nullopt);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_TRUE(bundle->bytes == reference);
  EXPECT_EQ(bundle->remote_files.manifest, expected.back().data);
  auto index = check_remote_object_files(bundle->remote_files);
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(*index, check_bundle_remote_objects(reference).value());
  EXPECT_EQ(bundle->counted.size(), expected.size());
}

}  // namespace
}  // namespace moltravine::publish
