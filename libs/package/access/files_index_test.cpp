// The file index: its exact layout, its checks, and sizes and digests against stat and sha256sum.
#include "package/access/files_index.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/format.hpp"
#include "crypto/hash.hpp"
#include "package/access/package.hpp"
#include "support/peer.hpp"

namespace moltravine::package {
namespace {

using test::TempDir;

IndexedFile indexed(uint64_t size, uint8_t fill) {
  IndexedFile f;
  f.size = size;
  f.sha256.fill(fill);
  return f;
}

TEST(FilesIndex, WriterLayout) {
  EXPECT_EQ(write_files_index({}), "{\n  \"files\": {},\n  \"format\": 1\n}\n");
  FileIndex one;
  one.files["a.png"] = indexed(3, 0);
  EXPECT_EQ(write_files_index(one), "{\n  \"files\": {\n    \"a.png\": {\"sha256\": \"" + std::string(64, '0') +
                                        "\", \"size\": 3}\n  },\n  \"format\": 1\n}\n");
  FileIndex two;
  two.files["b/c.js"] = indexed(10, 0xab);
  two.files["a.png"] = indexed(0, 0x01);
  two.excluded = {"node_modules/", "x.psd"};
  const std::string ones = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "01";
    return s;
  }();
  const std::string abs = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ab";
    return s;
  }();
  EXPECT_EQ(write_files_index(two), "{\n  \"files\": {\n"
                                    "    \"a.png\": {\"sha256\": \"" + ones + "\", \"size\": 0},\n"
                                    "    \"b/c.js\": {\"sha256\": \"" + abs + "\", \"size\": 10}\n"
                                    "  },\n  \"excluded\": [\"node_modules/\", \"x.psd\"],\n  \"format\": 1\n}\n");
  EXPECT_EQ(read_files_index(write_files_index(two)).value(), two);
}

// Every file of a package indexed with the program's own SHA-256, written, read back, and
// compared with what stat and sha256sum report for the same files.
TEST(FilesIndex, SizesAndDigestsMatchStatAndSha256sum) {
  TempDir tmp;
  test::write_file(tmp / "moltravine.txt", "name=Demo\nengine.api=1\nengine.entry=main.js\n");
  test::write_file(tmp / "main.js", "start()\n");
  test::write_file(tmp / "empty.bin", "");
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 13);
  test::write_file(tmp / "data/big.bin", big);
  test::write_file(tmp / "node_modules/x.js", "x");
  auto p = open_package(tmp.path().string());
  ASSERT_TRUE(p) << p.error().message();
  FileIndex index;
  for (const auto& [path, size] : p->files) {
    auto bytes = read_package_file(*p, path).value();
    index.files[path] = IndexedFile{size, crypto::sha256_digest(bytes).value()};
  }
  for (const auto& [path, entry] : p->excluded) index.excluded.push_back(path + (entry.is_directory ? "/" : ""));
  std::string text = write_files_index(index);
  auto back = read_files_index(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->files.size(), 4u);
  EXPECT_EQ(back->excluded, (std::vector<std::string>{"node_modules/"}));
  for (const auto& [path, file] : back->files) {
    std::string quoted = test::shell_quote((tmp / path).string());
    auto stat = test::run_peer("stat -c %s " + quoted);
    auto sum = test::run_peer("sha256sum " + quoted);
    ASSERT_EQ(stat.status, 0);
    ASSERT_EQ(sum.status, 0);
    EXPECT_EQ(std::to_string(file.size) + "\n", stat.output) << path;
    EXPECT_EQ(base::hex_lower(file.sha256), sum.output.substr(0, 64)) << path;
    std::string line = "    \"" + path + "\": {\"sha256\": \"" + sum.output.substr(0, 64) + "\", \"size\": " +
                       std::to_string(file.size) + "}";
    EXPECT_TRUE(text.find(line + "\n") != std::string::npos || text.find(line + ",\n") != std::string::npos) << line;
  }
}

TEST(FilesIndex, ReaderRefusals) {
  const std::string d(64, 'a');
  auto entry = [&](std::string_view key, std::string value) {
    return "{\"format\":1,\"files\":{\"" + std::string(key) + "\":" + value + "}}";
  };
  const std::string ok = "{\"sha256\":\"" + d + "\",\"size\":1}";
  struct Case {
    std::string text, message;
  };
  std::string many_excluded = "{\"format\":1,\"files\":{},\"excluded\":[";
  for (int i = 0; i < 9999; ++i) many_excluded += (i ? ",\"e" : "\"e") + std::to_string(i) + "\"";
  many_excluded += "]}";
  const Case cases[] = {
      {"{\"format\":2,\"files\":{}}", "format 2 is newer than this runtime reads (1)"},
      {"{\"format\":0,\"files\":{}}", "format 0 is newer than this runtime reads (1)"},
      {"{\"format\":1.0,\"files\":{}}", "format 1.0 is newer than this runtime reads (1)"},
      {"{\"format\":1e0,\"files\":{}}", "format 1e0 is newer than this runtime reads (1)"},
      {"{\"format\":\"1\",\"files\":{}}", "has no format"},
      {"[1]", "has no format"},
      {"{\"format\":1,\"files\":[]}", "has no files object"},
      {"{\"format\":1}", "has no files object"},
      {entry(".env", ok), "lists .env"},
      {entry("a/.cache/x", ok), "lists a/.cache/x"},
      {entry("moltravine-files.json", ok), "lists moltravine-files.json"},
      {"{\"format\":1,\"files\":{\"A.png\":" + ok + ",\"a.png\":" + ok + "}}",
       "lists A.png and a.png, which some systems take for the same file"},
      {entry("a\\\\b", ok), "names an unusable path \"a\\\\b\": package paths separate with '/', not '\\'"},
      {entry("a", "{\"sha256\":\"" + d + "\",\"size\":-1}"), "a has no size"},
      {entry("a", "{\"sha256\":\"" + d + "\",\"size\":1.5}"), "a has no size"},
      {entry("a", "{\"sha256\":\"" + d + "\",\"size\":\"5\"}"), "a has no size"},
      {entry("a", "{\"sha256\":\"" + std::string(64, 'A') + "\",\"size\":1}"), "a has no sha256"},
      {entry("a", "{\"sha256\":\"" + std::string(63, 'a') + "\",\"size\":1}"), "a has no sha256"},
      {entry("a", "[]"), "a has no size"},
      {"{\"format\":1,\"files\":{},\"excluded\":{}}", "excluded is not a list of paths"},
      {many_excluded, "excluded is not a list of paths"},
      {"{\"format\":1,\"files\":{},\"excluded\":[1]}", "excluded holds a non-string"},
      {"{\"format\":1,\"files\":{},\"excluded\":[\".git\"]}", "excludes .git"},
      {"{\"format\":1,\"files\":{},\"excluded\":[\"a//\"]}", "excludes an unusable path \"a/\": the path has an empty segment"},
      {"{\"format\":1,\"files\":{\"a\":" + ok + "},\"excluded\":[\"a/\"]}",
       "excludes a/, which it also lists as a package file (an ignore rule such as /* in .moltravineignore left out a "
       "file the package needs: package again with a newer moltravine, or keep it with a ! line)"},
      {"{\"format\":1,\"files\":{},\"a\":[[[[1]]]]}", "JSON DepthLimit at byte 31"},
      {std::string("{\"format\":1,\"files\":{}}\xff"), "JSON InvalidUtf8 at byte 23"},
      {std::string(16777217, ' '), "exceeds 16 MiB"},
  };
  for (const auto& c : cases) {
    auto r = read_files_index(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 80);
    EXPECT_EQ(r.error(), c.message) << c.text.substr(0, 80);
  }
  EXPECT_TRUE(read_files_index(entry("a", "{\"sha256\":\"" + d + "\",\"size\":1,\"extra\":true}")));
  std::string exact = "{\"format\":1,\"files\":{}}";
  exact.append(16777216 - exact.size(), ' ');
  EXPECT_TRUE(read_files_index(exact));
  auto with_slash = read_files_index("{\"format\":1,\"files\":{},\"excluded\":[\"node_modules/\"]}");
  EXPECT_EQ(with_slash->excluded, (std::vector<std::string>{"node_modules/"}));
}

TEST(FilesIndex, FileCountLimit) {
  std::string text = "{\"format\":1,\"files\":{";
  const std::string value = ":{\"sha256\":\"" + std::string(64, '0') + "\",\"size\":0}";
  for (size_t i = 0; i < kMaxIndexedFiles; ++i) text += (i ? ",\"f" : "\"f") + std::to_string(i) + "\"" + value;
  EXPECT_EQ(read_files_index(text + "}}").value().files.size(), kMaxIndexedFiles);
  EXPECT_EQ(read_files_index(text + ",\"g\"" + value + "}}").error(), "lists too many files");
}

}  // namespace
}  // namespace moltravine::package
