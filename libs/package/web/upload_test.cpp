/*
 * Exercises the checks and helpers used to package a game for upload: reserved folders and the
 * byte and path caps of check_upload, the large-file warnings, the cache rules of moltravine.txt,
 * the left-out and refusal messages, favicon choice, file hashing and temporary names, and the
 * in-place write through a temporary name. The helpers build in-memory uploads of filler bytes, so
 * for most checks only paths and sizes matter. The last tests write into a temporary directory to
 * see how a failed rename, a missing folder and a planted link are met.
 */
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "package/access/files_index.hpp"
#include "package/web/upload.hpp"
#include "support/peer.hpp"

namespace moltravine::package {
namespace {

// Builds an upload from path and size pairs, each file filled with that many 'x' bytes; a repeated
// path keeps its last size, since map assignment overwrites.
UploadFiles upload_of(std::initializer_list<std::pair<std::string, size_t>> files) {
  UploadFiles out;
  for (const auto& [path, size] : files) out[path] = std::vector<uint8_t>(size, 'x');
  return out;
}

// Turns a check into one comparable string: the error message on refusal, else the totals as "N
// files, N paths, N bytes"; default limits apply when none are passed.
std::string check_text(const UploadFiles& files, UploadLimits limits = {}) {
  auto r = check_upload(files, limits);
  if (!r) return r.error().message();
  return std::to_string(r->files) + " files, " + std::to_string(r->paths) + " paths, " + std::to_string(r->bytes) + " bytes";
}

TEST(UploadCheck, ReservedFoldersAndCaps) {
  // The reserved folder is quoted back in the message as the upload spells it, in upper or mixed
  // case as well as lower.
  EXPECT_EQ(check_text(upload_of({{"api/index.js", 1}})), "api/index.js would never be served: the platform answers /api/ itself");
  EXPECT_EQ(check_text(upload_of({{"WS/socket.js", 1}})), "WS/socket.js would never be served: the platform answers /WS/ itself");
  EXPECT_EQ(check_text(upload_of({{"_Remote/x.bin", 1}})),
            "_Remote/x.bin would never be served: the platform answers /_Remote/ itself");
  // Only a reserved folder is refused: a root file named api and folders that merely start with a
  // reserved name pass. Folders count as paths, so api, apis, apis/a, ws2 and ws2/b make 5.
  EXPECT_EQ(check_text(upload_of({{"api", 1}, {"apis/a", 1}, {"ws2/b", 1}})), "3 files, 5 paths, 3 bytes");
  // a, a/b, a/b/c.png and a/d.png give 4 paths, with the shared folder a counted once; the bytes
  // add 2 and 3.
  EXPECT_EQ(check_text(upload_of({{"a/b/c.png", 2}, {"a/d.png", 3}})), "2 files, 4 paths, 5 bytes");
  // Caps of 10 bytes and 3 paths, worded as the platform's standing limit because of the Default
  // source.
  UploadLimits tight{10, 3, LimitSource::Default};
  // The byte cap is inclusive: exactly 10 bytes passes.
  EXPECT_EQ(check_text(upload_of({{"a", 10}}), tight), "1 files, 1 paths, 10 bytes");
  // One byte over is refused; 11 bytes are shown as 0.0 MiB and the 10-byte cap as 0 MiB.
  EXPECT_EQ(check_text(upload_of({{"a", 11}}), tight),
            "the upload holds 11 bytes (0.0 MiB), over the platform's standing limit of 10 bytes (0 MiB). Serve large "
            "files from your own host as remote files (engine.remote.files= and engine.remote.urls= in moltravine.txt, "
            "packaged with --remote-out), or, when the platform raised this game's limit, pass it with --max-upload-mib "
            "or MOLTRAVINE_MAX_UPLOAD_MIB");
  // Over both caps: the byte cap is reported.
  EXPECT_TRUE(check_text(upload_of({{"a/b/c", 11}}), tight).starts_with("the upload holds 11 bytes"));
  // a, a/b, a/b/c and a/d make 4 paths against a cap of 3; the Override source words the limit as
  // overridden.
  EXPECT_EQ(check_text(upload_of({{"a/b/c", 1}, {"a/d", 1}}), {100, 3, LimitSource::Override}),
            "the upload holds 4 files and directories, over the overridden limit of 3. Serve many small files as fewer "
            "larger ones or as remote files (engine.remote.files=), or, when the platform raised this game's limit, pass "
            "it with --max-upload-paths or MOLTRAVINE_MAX_UPLOAD_PATHS");
  // The native check takes paths with sizes rather than bytes: 5 and 7 give 12.
  auto native = check_native_upload({{"a.js", 5}, {"moltravine-files.json", 7}}, {});
  ASSERT_TRUE(native);
  EXPECT_EQ(native->files, 2u);
  EXPECT_EQ(native->bytes, 12u);
}

TEST(UploadCheck, LargeFileWarnings) {
  // Exactly 16 MiB, 16777216 bytes, draws no warning; the browser limit is inclusive.
  EXPECT_TRUE(warn_large_files(upload_of({{"a.bin", 16777216}})).empty());
  // One byte over 16 MiB yields a single line naming only a.bin, shown as 16.0 MiB; the texture of
  // the same size, with an upper-case extension, is not listed.
  auto one = warn_large_files(upload_of({{"a.bin", 16777217}, {"t.KTX2", 16777217}}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0],
            "browsers fetch at most 16 MiB of one package file, so in a browser the game cannot read this one (and does "
            "not start when one is a module or data it reads before starting: any file but images, sounds, fonts and "
            "video): split such files into smaller ones (a.bin 16.0 MiB)");
  // Over 100 MB both warnings appear, the browser one first; 100000001 bytes divided by 1048576
  // gives the 95.4 MiB shown for each file.
  auto two = warn_large_files(upload_of({{"a.bin", 100000001}, {"b.ktx2", 100000001}}));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(two[0].find("cannot read this one"), std::string::npos);
  EXPECT_EQ(two[1],
            "GitHub holds at most 100 MB in one file, so a game hosted from a GitHub repository cannot hold these files "
            "(an uploaded game can: publish --upload, or the platform's folder upload); split such files, or serve them "
            "as remote files (engine.remote.files=) (a.bin 95.4 MiB, b.ktx2 95.4 MiB)");
  // x is exactly 100000000 bytes and draws nothing; y, one byte over, draws the one warning, and
  // no 16 MiB browser line appears although both files are far over that size.
  std::map<std::string, IndexedFile, std::less<>> native = {{"x", {100000000, {}}}, {"y", {100000001, {}}}};
  auto w = warn_large_native_files(native);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("cannot hold this file"), std::string::npos);
}

// Package paths may hold bidirectional and zero-width characters (controls are refused): the
// warnings and the write errors of the package commands show them in their display form.
TEST(UploadCheck, PathsInWarningsAndWriteErrorsShowTheirDisplayForm) {
  // The expected texts below show these byte sequences only in their escaped display form.
  const std::string rlo = "\xe2\x80\xae", zwsp = "\xe2\x80\x8b";
  auto web = warn_large_files(upload_of({{rlo + "gnp.exe.bin", 100000001}}));
  // Over 100 MB the file draws both the browser and the 100 MB warnings, and each ends with the
  // path in display form and its size.
  ASSERT_EQ(web.size(), 2u);
  for (const auto& line : web) EXPECT_TRUE(line.ends_with("(\\u{202e}gnp.exe.bin 95.4 MiB)")) << line;
  std::map<std::string, IndexedFile, std::less<>> native = {{zwsp + "x", {100000001, {}}}};
  auto w = warn_large_native_files(native);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].ends_with("(\\u{200b}x 95.4 MiB)")) << w[0];

  test::TempDir dir;
  // Makes a non-empty folder under the final name, so the rename onto it cannot succeed.
  test::write_file(dir / (rlo + "d") / "kept", "a");
  auto out = sys::OutputDir::open(dir.path().string()).value();
  const std::vector<uint8_t> bytes = {'n'};
  // The final name is a folder, so the rename fails; then the temporary name's folder is missing.
  auto renamed = write_in_place(out, rlo + "d", "." + rlo + "d.1", bytes);
  ASSERT_FALSE(renamed);
  // The error names the final path, joined to the output directory, in display form.
  EXPECT_TRUE(renamed.error().starts_with(out.path() + "/\\u{202e}d: ")) << renamed.error();
  // The folder in the prefix does not exist, so writing the temporary file fails first and its
  // path is the one the error names.
  auto written = write_in_place(out, "m" + zwsp + "/x", "m" + zwsp + "/.x.1", bytes);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with(out.path() + "/m\\u{200b}/.x.1: ")) << written.error();
}

// Feeds whole moltravine.txt texts to parse_cache_rules and compares the error message, or "ok",
// for each. After the cache. prefix, matched in any case, the key is a relative folder: "." and
// "./" cover every file, while an empty key, a leading slash, doubled slashes, "." or ".."
// segments, backslashes and colons are refused, and spaces pass. Values must be plain decimal
// digits within the range: a sign, an exponent, an empty value or one too long for a number is
// refused, while leading zeros and surrounding blanks are allowed.
TEST(CacheRules, AcceptsAndRefuses) {
  const std::string folder = "takes a relative folder path, or '.' for every file";
  const std::string seconds = "takes a whole number of seconds from 0 to 31536000";
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"cache.=60", "moltravine.txt cache.: " + folder},
      {"CACHE.=60", "moltravine.txt CACHE.: " + folder},
      {"cache./=60", "moltravine.txt cache./: " + folder},
      {"cache..=60", "ok"},
      {"cache../=60", "ok"},
      {"cache./assets=60", "moltravine.txt cache./assets: " + folder},
      {"cache.a//b=60", "moltravine.txt cache.a//b: " + folder},
      {"cache.a/./b=60", "moltravine.txt cache.a/./b: " + folder},
      {"cache.a/..=60", "moltravine.txt cache.a/..: " + folder},
      {"cache.a\\b=60", "moltravine.txt cache.a\\b: " + folder},
      {"cache.a:b=60", "moltravine.txt cache.a:b: " + folder},
      {"cache.my assets/music=60", "ok"},
      {"cache.a=0\ncache.b=31536000", "ok"},
      {"cache.assets=31536001", "moltravine.txt cache.assets: " + seconds},
      {"cache.a=+60", "moltravine.txt cache.a: " + seconds},
      {"cache.a=-1", "moltravine.txt cache.a: " + seconds},
      {"cache.a=1e3", "moltravine.txt cache.a: " + seconds},
      {"cache.a=", "moltravine.txt cache.a: " + seconds},
      {"cache.a=12345678901234567890123", "moltravine.txt cache.a: " + seconds},
      {"  cache.a  =  0060\r\n", "ok"},
      {"# cache.=1\ncachex=1\nname=x", "ok"},
      // moltravine.txt may start with a byte-order mark; its first line is still read.
      {"\xEF\xBB\xBF" "cache.=1", "moltravine.txt cache.: " + folder},
      {"cache.\xE2\x80\xAEx=z", "moltravine.txt cache.\\u{202e}x: " + seconds},
  };
  for (const auto& c : cases) {
    auto r = parse_cache_rules(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.text;
  }
}

TEST(Summaries, LeftOutLinesAndRefusals) {
  // An empty list gives no summary at all, not an empty line.
  EXPECT_FALSE(left_out_summary({}));
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("n" + std::to_string(i));
  // Twenty names are listed in full, with no count of the rest.
  EXPECT_EQ(left_out_summary(names)->find(", and"), std::string::npos);
  names.push_back("n20");
  // A twenty-first name is folded into "and 1 more" after the first twenty.
  EXPECT_TRUE(left_out_summary(names)->ends_with("n19, and 1 more"));
  EXPECT_TRUE(left_out_summary(names)->starts_with("Left out (not part of the package): n0, n1"));
  // Refusals are prefixed "the package is refused:"; the size refusal adds the way out through
  // remote files.
  EXPECT_EQ(refused_package_message(PackageError{PackageError::TooLarge{}}),
            "the package is refused: the package exceeds its size limit; serve large files from the game's own hosts as "
            "remote files (engine.remote.files= and engine.remote.urls= in moltravine.txt)");
  EXPECT_EQ(refused_package_message(PackageError{PackageError::TooManyFiles{}}),
            "the package is refused: the package holds too many files");
}

// The left-out paths an index may list are exactly those the reader takes back.
TEST(Summaries, LeftOutPathsOfTheIndexReadBack) {
  // Counts on both sides of kMaxIndexExcluded, plus zero and a far larger one, check that the
  // limit check and the reader of a written index accept exactly the same counts.
  for (size_t count : {size_t{0}, size_t{1}, kMaxIndexExcluded, kMaxIndexExcluded + 1, size_t{10000}}) {
    FileIndex index;
    for (size_t i = 0; i < count; ++i) index.excluded.push_back("logs/l" + std::to_string(i) + ".log");
    const auto checked = check_index_excluded(index.excluded);
    const auto read_back = read_files_index(write_files_index(index));
    EXPECT_EQ(checked.has_value(), read_back.has_value()) << count;
    EXPECT_EQ(checked.has_value(), count <= kMaxIndexExcluded) << count;
    if (!checked) {
      EXPECT_EQ(checked.error().message(),
                "moltravine-files.json: the ignore rules leave out " + std::to_string(count) +
                    " paths, and the index lists at most 9998: leave out a folder with one rule (such as logs/ in "
                    ".moltravineignore) rather than its files one by one");
    }
  }
}

TEST(Favicon, ChoosesTheIcon) {
  // With no cover line, favicon.ico wins over favicon.png.
  EXPECT_EQ(find_favicon("", upload_of({{"favicon.png", 1}, {"favicon.ico", 1}})), "favicon.ico");
  // icon.png at the root wins over a favicon.ico inside a folder.
  EXPECT_EQ(find_favicon("", upload_of({{"icon.png", 1}, {"assets/favicon.ico", 1}})), "icon.png");
  // The key is matched in any case with blanks around '=', the backslash becomes '/', and the
  // space is percent-encoded in the result.
  EXPECT_EQ(find_favicon("name=x\nCover_Art = art\\Title Screen.PNG\n", upload_of({{"art/Title Screen.PNG", 1}})),
            "art/Title%20Screen.PNG");
  // A drive-letter path is refused even though the upload holds that name, leaving the "data:,"
  // fallback.
  EXPECT_EQ(find_favicon("cover_art=C:/a.png", upload_of({{"C:/a.png", 1}})), "data:,");
  // A query suffix, a non-image file and a cover the upload lacks all fall back to "data:,".
  EXPECT_EQ(find_favicon("cover=a.png?x", upload_of({{"a.png", 1}})), "data:,");
  EXPECT_EQ(find_favicon("cover=notes.txt", upload_of({{"notes.txt", 1}})), "data:,");
  EXPECT_EQ(find_favicon("cover=a.png", upload_of({})), "data:,");
  // An empty cover= value is passed over and the coverart= key is used instead.
  EXPECT_EQ(find_favicon("cover=\ncoverart=a.webp", upload_of({{"a.webp", 1}})), "a.webp");
  // A leading byte-order mark is skipped, and a non-ASCII name is percent-encoded byte by byte in
  // UTF-8.
  EXPECT_EQ(find_favicon("\xEF\xBB\xBF" "cover=\xC3\xA9.png", upload_of({{"\xC3\xA9.png", 1}})), "%C3%A9.png");
}

TEST(Hashing, DigestsEqualSha256sumAndNamesAreTemporary) {
  UploadFiles upload;
  upload["b.txt"] = {'h', 'i'};
  upload["B.txt"] = {};
  auto hashed = hash_package_files(upload);
  ASSERT_EQ(hashed.size(), 2u);
  // Entries come in byte order, so "B.txt" sorts before "b.txt".
  EXPECT_EQ(hashed.begin()->first, "B.txt");
  // sha256sum is run on empty and on "hi" input; cut keeps the 64 hex digits and the line's
  // newline, hence the "\n" added to the digests below.
  auto empty = test::run_peer("sha256sum | cut -c1-64", "");
  auto hi = test::run_peer("sha256sum | cut -c1-64", "hi");
  EXPECT_EQ(base::hex_lower(hashed.at("B.txt").sha256) + "\n", empty.output);
  EXPECT_EQ(base::hex_lower(hashed.at("b.txt").sha256) + "\n", hi.output);
  EXPECT_EQ(hashed.at("b.txt").size, 2u);
  // A path already ending in .ktx2 only gains the number.
  EXPECT_EQ(generated_temp_path("g/textures/wall.ktx2", 42), "g/textures/wall.ktx2.42");
  // Another extension is replaced by .ktx2 before the number, so ship.ktx2.glb becomes
  // ship.ktx2.ktx2.42.
  EXPECT_EQ(generated_temp_path("g/models/ship.ktx2.glb", 42), "g/models/ship.ktx2.ktx2.42");
  // Without an extension .ktx2 is appended; neither a dot in a folder name nor a leading dot of
  // the file name is taken as one.
  EXPECT_EQ(generated_temp_path("g/x/noext", 7), "g/x/noext.ktx2.7");
  EXPECT_EQ(generated_temp_path("g/a.b/.hidden", 7), "g/a.b/.hidden.ktx2.7");
  // Index temporaries are hidden: a leading dot, then the name, a dot and the number.
  EXPECT_EQ(index_temp_name("moltravine-files.json", 9), ".moltravine-files.json.9");
}

TEST(Hashing, InPlaceWritesReplaceAndNeverFollowLinks) {
  test::TempDir dir;
  std::string target = (dir / "moltravine-files.json").string();
  test::write_file(target, "old");
  auto out = sys::OutputDir::open(dir.path().string()).value();
  std::vector<uint8_t> bytes = {'n', 'e', 'w'};
  // An existing file at the final name is replaced with the new bytes.
  ASSERT_TRUE(write_in_place(out, "moltravine-files.json", ".moltravine-files.json.1", bytes));
  EXPECT_EQ(test::read_file(target), "new");
  // A link planted at the temporary name is replaced, not written through.
  test::write_file(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / ".moltravine-files.json.2");
  ASSERT_TRUE(write_in_place(out, "moltravine-files.json", ".moltravine-files.json.2", bytes));
  // The link's target keeps its bytes, so the write went to a new file at the temporary name.
  EXPECT_EQ(test::read_file(dir / "victim"), "keep");
  // A missing parent folder is not created: the write fails.
  EXPECT_FALSE(write_in_place(out, "missing/dir/x", "missing/dir/.x.1", bytes));
}

}  // namespace
}  // namespace moltravine::package
