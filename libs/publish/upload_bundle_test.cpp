// The bundle of an upload folder, against the files archived whole in memory and compressed by
// the whole-input encoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include <sys/stat.h>

#include "base/bytes.hpp"
#include "base/display.hpp"
#include "base/endian.hpp"
#include "base/utf8.hpp"
#include "compress/checksum.hpp"
#include "compress/deflate.hpp"
#include "compress/tar.hpp"
#include "package/manifest/lines.hpp"
#include "package/web/remote_index.hpp"
#include "publish/internal/bundle.hpp"
#include "publish/internal/upload_listing.hpp"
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

// A file that is not, once the folder was listed, what the listing saw: a change is named as one
// whether the file grew or was replaced by a rename (as editors save); only a link put in its
// place is refused as a link.
TEST(UploadBundle, AFileChangedAfterTheListingIsRefused) {
  namespace fs = std::filesystem;
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> change;
    std::string reason;
  };
  const std::string changed = "the file changed while the bundle was made";
  const std::vector<Case> cases = {
      {"grown", [](const fs::path& d) { test::write_file(d / "z.bin", "zz"); }, changed},
      {"shrunk", [](const fs::path& d) { test::write_file(d / "z.bin", ""); }, changed},
      {"renamed over, the same size",
       [](const fs::path& d) {
         test::write_file(d / "z.bin.new", "y");
         fs::rename(d / "z.bin.new", d / "z.bin");
       },
       changed},
      {"renamed over, another size",
       [](const fs::path& d) {
         test::write_file(d / "z.bin.new", "yyy");
         fs::rename(d / "z.bin.new", d / "z.bin");
       },
       changed},
      {"a link put in its place",
       [](const fs::path& d) {
         test::write_file(d / "elsewhere", "y");
         fs::create_symlink(d / "elsewhere", d / "z.bin.new");
         fs::rename(d / "z.bin.new", d / "z.bin");
       },
       "confined path crosses a symbolic link or reparse point"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "moltravine.txt", "name=G\n");
    test::write_file(dir / "a.bin", "a");
    test::write_file(dir / "z.bin", "z");
    auto listed = internal::list_upload(dir.path().string());
    ASSERT_TRUE(listed) << listed.error();
    c.change(dir.path());
    auto bundle = internal::bundle_listed_upload(*listed, std::nullopt, std::nullopt);
    ASSERT_FALSE(bundle) << c.what;
    EXPECT_EQ(bundle.error(), listed->root.path() + "/z.bin: " + c.reason) << c.what;
  }
}

// Whether `text` is valid UTF-8 that a terminal shows as it is: no control (the line feed
// included, so a message is one line), no bidirectional or zero-width control.
bool shows_as_written(std::string_view text) {
  if (base::valid_utf8_prefix(text) != text.size()) return false;
  for (size_t pos = 0; pos < text.size();)
    if (base::is_hidden_char(base::decode_utf8(text, pos))) return false;
  return true;
}

// A name from the upload folder in each message of the bundle that shows one: in its display
// form (quoted where the message quotes it), so that nothing in it steers the terminal, a line
// break forges no second message, and bytes that are not text are not printed as they are.
TEST(UploadBundle, NamesInMessagesShowTheirDisplayForm) {
  namespace fs = std::filesystem;
  // `shown`: the display form; `quoted`: that form quoted; `escaped`: the name itself quoted, as
  // a whole archive path is shown.
  struct Name {
    std::string raw, shown, quoted, escaped;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<Name> names = {
      {"p\x1b[31mRED", "p\\u{1b}[31mRED", "p\\\\u{1b}[31mRED", "p\\u{1b}[31mRED"},
      {"p\nsecond", "p\\u{a}second", "p\\\\u{a}second", "p\\nsecond"},
      {"p\rcover", "p\\u{d}cover", "p\\\\u{d}cover", "p\\rcover"},
      {"\xe2\x80\xaegnp.exe", "\\u{202e}gnp.exe", "\\\\u{202e}gnp.exe", "\\u{202e}gnp.exe"},
      {"p\xff\xfe", "p" + fffd + fffd, "p" + fffd + fffd, "p" + fffd + fffd},
  };
  const std::string replaced = " (in names, what is not valid text reads as U+FFFD)";
  using Make = std::function<void(const fs::path& dir, const std::string& name)>;
  struct Message {
    std::string what;
    Make before, after;  // the folder's files before it is listed, and the change after
    std::function<std::string(const std::string& root, const Name& name)> expected;
  };
  const Make nothing = [](const fs::path&, const std::string&) {};
  const std::vector<Message> messages = {
      {"not a regular file",
       [](const fs::path& d, const std::string& n) { ASSERT_EQ(::mkfifo((d / n).c_str(), 0644), 0); }, nothing,
       [](const std::string& root, const Name& n) {
         return root + "/" + n.shown + ": confined path is not a regular file";
       }},
      {"changed", [](const fs::path& d, const std::string& n) { test::write_file(d / n, "a"); },
       [](const fs::path& d, const std::string& n) { test::write_file(d / n, "ab"); },
       [](const std::string& root, const Name& n) {
         return root + "/" + n.shown + ": the file changed while the bundle was made";
       }},
      {"gone", [](const fs::path& d, const std::string& n) { test::write_file(d / n, "a"); },
       [](const fs::path& d, const std::string& n) { fs::remove(d / n); },
       [](const std::string& root, const Name& n) { return root + "/" + n.shown + ": No such file or directory"; }},
      {"folder gone", [](const fs::path& d, const std::string& n) { test::write_file(d / n / "f", "a"); },
       [](const fs::path& d, const std::string& n) { fs::rename(d / n, d / "elsewhere"); },
       [](const std::string& root, const Name& n) { return root + "/" + n.shown + "/: No such file or directory"; }},
      {"two files", [](const fs::path& d, const std::string& n) {
         test::write_file(d / (n + "\xff"), "1");
         test::write_file(d / (n + "\xfe"), "2");
       },
       nothing,
       [&](const std::string&, const Name& n) {
         return "two files of the upload go into the bundle as \"client/" + n.quoted + fffd + "\"" + replaced;
       }},
      {"a file and a folder", [](const fs::path& d, const std::string& n) {
         test::write_file(d / (n + "\xff"), "1");
         test::write_file(d / (n + "\xfe") / "x", "2");
       },
       nothing,
       [&](const std::string&, const Name& n) {
         return "a file and a folder of the upload go into the bundle as \"client/" + n.quoted + fffd + "\"" + replaced;
       }},
      // A name of more than 100 bytes has no place in a ustar header; the whole path is shown,
      // longer than a display form is cut.
      {"too long for the archive",
       [](const fs::path& d, const std::string& n) { test::write_file(d / (n + std::string(150, 'x')), "a"); }, nothing,
       [](const std::string&, const Name& n) {
         return "invalid archive path \"client/" + n.escaped + std::string(150, 'x') + "\"";
       }},
  };
  for (const auto& m : messages) {
    for (const auto& n : names) {
      test::TempDir dir;
      test::write_file(dir / "moltravine.txt", "name=G\n");
      m.before(dir.path(), n.raw);
      auto listed = internal::list_upload(dir.path().string());
      ASSERT_TRUE(listed) << m.what << ": " << listed.error();
      m.after(dir.path(), n.raw);
      auto bundle = internal::bundle_listed_upload(*listed, std::nullopt, std::nullopt);
      ASSERT_FALSE(bundle) << m.what << ", " << n.shown;
      EXPECT_TRUE(shows_as_written(bundle.error())) << m.what << ", " << n.shown << ": " << bundle.error();
      EXPECT_EQ(bundle.error(), m.expected(listed->root.path(), n)) << m.what;
    }
  }
}

}  // namespace
}  // namespace moltravine::publish
