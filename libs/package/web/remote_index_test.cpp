#include <gtest/gtest.h>

#include "package/web/remote_index.hpp"
#include "support/peer.hpp"

namespace moltravine::package {
namespace {

std::string error_of(std::string_view text) {
  auto r = read_remote_index(text);
  return r ? "ok" : r.error().message();
}

std::string entry(std::string_view path, uint64_t size, std::string_view extra = "") {
  return "\"" + std::string(path) + "\":{\"sha256\":\"" + std::string(64, 'a') + "\",\"size\":" + std::to_string(size) +
         std::string(extra) + "}";
}

std::string index_of(const std::vector<std::string>& entries, std::string_view format = "1") {
  std::string files;
  for (const auto& e : entries) files += (files.empty() ? "" : ",") + e;
  return "{\"format\":" + std::string(format) + ",\"files\":{" + files + "}}";
}

TEST(RemoteIndex, RefusesWithItsMessages) {
  const std::string p = "moltravine-remote.json: ";
  const std::string hex(64, 'b');
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {index_of({}), "ok"},
      {"{\"files\":{},\"format\":\"1\"}", p + "has no format"},
      {index_of({}, "2"), p + "format 2 is newer than this runtime reads (1)"},
      {index_of({}, "1.0"), p + "format 1.0 is newer than this runtime reads (1)"},
      {"{\"format\":1}", p + "has no files object"},
      {index_of({entry("a/B.ogg", 1), entry("a/b.ogg", 1)}), p + "lists a/B.ogg and a/b.ogg, which some systems take for the same file"},
      {index_of({entry(".cache/x", 1)}), p + "lists .cache/x"},
      {index_of({entry("a/.hidden", 1)}), p + "lists a/.hidden"},
      {index_of({entry("index.html", 1)}), p + "lists index.html"},
      {index_of({entry("a", 536870912)}), "ok"},
      {index_of({entry("a", 536870913)}), p + "a is larger than a remote file may be (512 MiB)"},
      {index_of({"\"a\":{\"sha256\":\"" + std::string(64, 'A') + "\",\"size\":1}"}), p + "a has no sha256"},
      {index_of({"\"a\":{\"sha256\":\"" + std::string(63, 'a') + "\",\"size\":1}"}), p + "a has no sha256"},
      {index_of({"\"a\":{\"sha256\":\"" + hex + "\"}"}), p + "a has no size"},
      {index_of({"\"a\":[]"}), p + "a has no size"},
      {index_of({entry("a", 1, ",\"stored\":0")}), p + "a has an unusable stored size"},
      {index_of({entry("a", 0, ",\"stored\":1,\"chunks\":[]")}), p + "a lists 0 pieces where its size has 0 (and a compressed object has none)"},
      {index_of({entry("a", 262145, ",\"chunks\":[\"" + hex + "\"]")}), p + "a lists 1 pieces where its size has 2"},
      {index_of({entry("a", 262144, ",\"chunks\":[\"" + hex + "\"]")}), "ok"},
      {index_of({entry("a", 0, ",\"chunks\":[]")}), "ok"},
      {index_of({entry("a", 1, ",\"chunks\":{}")}), p + "a has an unusable piece list"},
      {index_of({entry("a", 1, ",\"chunks\":[\"" + std::string(64, 'F') + "\"]")}), p + "a has an unusable piece hash"},
      {"{\"format\":1,\"files\":{\"a\":{},\"a\":{}}}", p + "JSON DuplicateKey at byte 31"},
      {index_of({entry("a", 536870912), entry("b", 536870912)}), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << c.text;
  EXPECT_TRUE(error_of(index_of({entry("a\\b", 1)})).starts_with(p + "names an unusable path "));
  std::string padded = index_of({});
  padded.resize(16777216, ' ');
  EXPECT_EQ(error_of(padded), "ok");
  padded.push_back(' ');
  EXPECT_EQ(error_of(padded), p + "exceeds 16 MiB");
}

TEST(RemoteIndex, TotalAndFileCountCaps) {
  std::vector<std::string> entries;
  for (int i = 0; i < 32; ++i) entries.push_back(entry("f" + std::to_string(100 + i), 536870912));
  EXPECT_EQ(error_of(index_of(entries)), "ok");  // exactly 16 GiB
  entries.push_back(entry("g", 1));
  EXPECT_EQ(error_of(index_of(entries)), "moltravine-remote.json: lists more than 16 GiB");
  std::vector<std::string> many;
  for (int i = 0; i < 65537; ++i) many.push_back("\"f" + std::to_string(i) + "\":0");
  EXPECT_EQ(error_of(index_of(many)), "moltravine-remote.json: lists more than 65536 files");
}

// The writer's text, byte for byte, against a layout built independently in Python; then read back.
TEST(RemoteIndex, WriterMatchesPythonAndReadsBack) {
  std::map<std::string, RemoteEntry, std::less<>> files;
  std::map<std::string, std::vector<Sha256Bytes>, std::less<>> pieces;
  Sha256Bytes d1{}, d2{};
  d1.fill(0x12);
  d2.fill(0xab);
  files["music/theme.ogg"] = {300000, d1, std::nullopt};
  pieces["music/theme.ogg"] = {d1, d2};
  files["levels/b q\xC3\xA9.bin"] = {5000, d2, 1200};
  files["empty.dat"] = {0, d1, std::nullopt};
  std::string ours = write_remote_index(files, pieces);
  const std::string script = R"PY(
import json
e = lambda b: b.hex()
d1, d2 = bytes([0x12]) * 32, bytes([0xab]) * 32
entries = {
  "music/theme.ogg": '{"sha256": "%s", "size": 300000, "chunks": ["%s", "%s"]}' % (e(d1), e(d1), e(d2)),
  "levels/b q\u00e9.bin": '{"sha256": "%s", "size": 5000, "stored": 1200}' % e(d2),
  "empty.dat": '{"sha256": "%s", "size": 0}' % e(d1),
}
keys = sorted(entries, key=lambda k: k.encode())
lines = ["{", '  "files": {'] + ["    " + json.dumps(k, ensure_ascii=False) + ": " + entries[k] + ("," if i + 1 < len(keys) else "") for i, k in enumerate(keys)] + ["  },", '  "format": 1', "}"]
print("\n".join(lines))
)PY";
  auto peer = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(script));
  ASSERT_EQ(peer.status, 0);
  EXPECT_EQ(ours, peer.output);
  auto back = read_remote_index(ours);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->files, files);
  EXPECT_EQ(back->pieces, pieces);
  EXPECT_EQ(write_remote_index({}, {}), "{\n  \"files\": {},\n  \"format\": 1\n}\n");
}

}  // namespace
}  // namespace moltravine::package
