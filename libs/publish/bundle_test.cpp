/*
 * Checks the bundle functions from the outside, on archives built or hand-patched here: bundle_of
 * writes and compresses entries as given, and the tests read the results back through the
 * compressor and archive reader. They cover the remote-object check and its manifest, index and
 * non-gzip cases, and whole quoting of a refused entry path. They also cover manifest edits that
 * keep every other entry, refusal of shared and file-on-folder paths in uploads, and which upload
 * entries the size check counts.
 */
#include "publish/internal/bundle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "compress/gzip.hpp"
#include "compress/inflate.hpp"
#include "package/web/remote_index.hpp"

namespace moltravine::publish {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Hands the entries to write_tar unchanged, so each case spells its archive paths in full, client/
// prefix included.
std::vector<uint8_t> bundle_of(std::vector<compress::TarEntry> entries) {
  auto tar = compress::write_tar(entries);
  auto gz = compress::gzip_compress(*tar, {1 << 30, 1 << 30, 1 << 20, 32768, 32});
  return *gz;
}

TEST(CheckBundleRemoteObjects, Table) {
  const std::string platform = "engine.remote.files=media/**\nengine.remote.urls=platform\n";
  // An index built from two empty arguments; the cases only need it to be readable.
  const std::string index = package::write_remote_index({}, {});
  struct Case {
    std::string label;
    std::vector<compress::TarEntry> entries;
    std::string outcome;  // "none", "index", or the error's start
  };
  const std::vector<Case> cases = {
      {"other hosts", {{"moltravine.txt", bytes("engine.remote.files=m/**\nengine.remote.urls=https://cdn.example.com/\n"), 0644},
                       {"client/moltravine-remote.json", bytes(index), 0644}}, "none"},
      {"client manifest", {{"client/moltravine.txt", bytes(platform), 0644}, {"client/moltravine-remote.json", bytes(index), 0644}}, "index"},
      {"no index", {{"moltravine.txt", bytes(platform), 0644}},
       "the bundle's moltravine.txt names the platform as a host of its remote files, and the bundle has no"},
      {"no manifest", {{"client/a", bytes("x"), 0644}}, "none"},
      {"not UTF-8", {{"moltravine.txt", bytes("\xff\n" + platform), 0644}, {"client/moltravine-remote.json", bytes(index), 0644}}, "index"},
  };
  for (const auto& c : cases) {
    auto r = check_bundle_remote_objects(bundle_of(c.entries));
    if (c.outcome == "none" || c.outcome == "index") {
      ASSERT_TRUE(r) << c.label << ": " << r.error();
      // r holds an optional: set means the index bytes came back, empty means the platform hosts
      // nothing.
      EXPECT_EQ(r->has_value(), c.outcome == "index") << c.label;
    } else {
      ASSERT_FALSE(r) << c.label;
      // Only the start is compared, because the message goes on to name the package command.
      EXPECT_TRUE(r.error().starts_with(c.outcome)) << c.label << ": " << r.error();
    }
  }
  auto not_gzip = check_bundle_remote_objects(bytes("plain"));
  ASSERT_FALSE(not_gzip);
  // Bytes that are not gzip fail with an error of their own text, never with the prefix used for
  // an unreadable archive.
  EXPECT_FALSE(not_gzip.error().starts_with("the bundle cannot be read")) << not_gzip.error();
}

// A prepared bundle whose entry path steers the terminal and cannot be unpacked ("../"): the
// message quotes the whole path with its escapes, however long.
TEST(ReadBundle, AnEntryPathInAMessageIsQuotedWhole) {
  struct Case {
    // write_tar refuses a path with "..", so the entry is written with XX and the two bytes are
    // patched in the header afterwards.
    std::string path;  // with XX where the archive will say ".."
    std::string shown;
  };
  // 7 + 140 characters already exceed the 100-byte ustar name field, so the leading part of the
  // path is stored in the prefix field.
  const std::string long_name(140, 'q');
  const Case cases[] = {
      {"client/\x1b[31m\xe2\x80\xae/XX/x", "\"client/\\u{1b}[31m\\u{202e}/../x\""},
      // In the ustar prefix field, past the 120 characters a display form keeps.
      {"client/" + long_name + "\x1b/XX/x", "\"client/" + long_name + "\\u{1b}/../x\""},
  };
  for (const Case& c : cases) {
    const std::vector<compress::TarEntry> entries = {{c.path, bytes("x"), 0644}};
    auto tar = compress::write_tar(entries);
    ASSERT_TRUE(tar) << c.shown;
    // Only the first 512-byte block is searched: it is the one header this single-entry archive
    // has.
    const size_t at = std::string_view(reinterpret_cast<const char*>(tar->data()), 512).find("XX");
    ASSERT_NE(at, std::string_view::npos);
    (*tar)[at] = (*tar)[at + 1] = '.';
    // The ustar checksum is summed with its own 8-byte field at offset 148 read as spaces.
    std::fill_n(tar->begin() + 148, 8, ' ');
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += (*tar)[i];
    char digits[8];
    // Six octal digits and a NUL; copying 7 bytes leaves the field's last byte the space it was
    // set to.
    std::snprintf(digits, sizeof digits, "%06o", sum);
    std::copy_n(digits, 7, tar->begin() + 148);
    auto bundle = compress::gzip_compress(*tar, {1 << 30, 1 << 30, 1 << 20, 32768, 32});
    ASSERT_TRUE(bundle);
    const std::string shown = "invalid archive path " + c.shown;
    auto checked = check_bundle_remote_objects(*bundle);
    ASSERT_FALSE(checked);
    // Exact equality proves the path is quoted whole, with no cut at the 120 characters of a
    // display form.
    EXPECT_EQ(checked.error(), "the bundle cannot be read: " + shown);
    auto edited = edit_bundle_manifest(*bundle, "H", std::nullopt);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error(), "the bundle cannot be read to edit its manifest: " + shown);
  }
}

TEST(EditBundleManifest, AddsAManifestToABundleWithout) {
  // The bundle has no manifest, and only a description is given, so the new moltravine.txt holds
  // just that line.
  auto edited = edit_bundle_manifest(bundle_of({{"client/a", bytes("x"), 0600}}), std::nullopt, "Text");
  ASSERT_TRUE(edited) << edited.error();
  auto tar = compress::gzip_decompress(*edited, {1 << 30, 1 << 30, 0, 1 << 20});
  auto entries = compress::read_tar(*tar, tar->size());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  // The existing entry keeps its 0600 mode and bytes; only the added manifest gets 0644.
  EXPECT_EQ((*entries)[0], (compress::TarEntry{"client/a", bytes("x"), 0600}));
  // moltravine.txt comes after client/a, as 'c' sorts before 'm'.
  EXPECT_EQ((*entries)[1], (compress::TarEntry{"moltravine.txt", bytes("description=Text\n"), 0644}));
}

// Editing the manifest of a bundle of `client` (files under client/ only) keeps each of them as
// it is, and adds the edited moltravine.txt.
void expect_an_edit_keeps(const std::vector<compress::TarEntry>& client) {
  auto edited = edit_bundle_manifest(bundle_of(client), "H", std::nullopt);
  ASSERT_TRUE(edited) << edited.error();
  auto tar = compress::gzip_decompress(*edited, {1 << 30, 1 << 30, 0, 1 << 20});
  auto read = compress::read_tar(*tar, tar->size());
  ASSERT_TRUE(read);
  std::vector<compress::TarEntry> kept = client;
  // Appended last: moltravine.txt sorts after every client/ path, so the expected list stays in
  // byte order.
  kept.push_back({"moltravine.txt", bytes("name=H\n"), 0644});
  EXPECT_EQ(*read, kept);
}

// An upload whose files share a path is refused; a prepared bundle that holds two entries with
// one path is the user's own, and editing its manifest keeps both.
TEST(BundleUploadEntries, RefusesSharedPathsThatAnEditKeeps) {
  const std::vector<compress::TarEntry> entries = {
      {"moltravine.txt", bytes("name=G\n"), 0644}, {"t\xef\xbf\xbd.bin", bytes("1"), 0644}, {"t\xef\xbf\xbd.bin", bytes("2"), 0644}};
  auto refused = bundle_upload_entries(entries, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "two files of the upload go into the bundle as \"client/t\xef\xbf\xbd.bin\" (in names, what is not valid "
            "text reads as U+FFFD)");

  // The same sharing in a prepared bundle is the user's own: an edit keeps both entries.
  expect_an_edit_keeps({{"client/a", bytes("1"), 0644}, {"client/a", bytes("2"), 0644}});
}

// A path cannot be a file and a folder at once on the platform either: a file whose path is
// the folder of another is refused as two files on one path are, however far apart byte order
// puts them ("d-x" and "d.x" sort between "d" and "d/x"), and kept by an edit.
TEST(BundleUploadEntries, RefusesAFileOnTheFolderPathOfAnother) {
  const std::string file_and_folder = "a file and a folder of the upload go into the bundle as ";
  const std::string replaced = " (in names, what is not valid text reads as U+FFFD)";
  struct Case {
    std::string label;
    std::vector<std::string> paths;
    std::string error;  // empty: bundled
  };
  const std::vector<Case> cases = {
      {"a file and a folder of its name", {"d\xef\xbf\xbd", "d\xef\xbf\xbd/x.bin"},
       file_and_folder + "\"client/d\xef\xbf\xbd\"" + replaced},
      {"deeper, below a shared folder", {"s\xef\xbf\xbd/t", "s\xef\xbf\xbd/t/u/v.bin"},
       file_and_folder + "\"client/s\xef\xbf\xbd/t\"" + replaced},
      {"names sorting between them", {"d", "d-x", "d.x", "d/x.bin"}, file_and_folder + "\"client/d\"" + replaced},
      {"a folder's file named like a file", {"d/d", "d/e/d", "e", "e.bin/e"}, ""},
      {"a name that only begins with the file's", {"d", "dx/y", "d x/y"}, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from a manifest so that only the path check can refuse it.
    std::vector<compress::TarEntry> entries = {{"moltravine.txt", bytes("name=G\n"), 0644}};
    for (const auto& path : c.paths) entries.push_back({path, bytes(path), 0644});
    auto bundle = bundle_upload_entries(entries, std::nullopt, std::nullopt);
    if (c.error.empty()) {
      EXPECT_TRUE(bundle) << c.label << ": " << bundle.error();
    } else {
      ASSERT_FALSE(bundle) << c.label;
      EXPECT_EQ(bundle.error(), c.error) << c.label;
    }
  }

  expect_an_edit_keeps({{"client/a", bytes("1"), 0644}, {"client/a/b", bytes("2"), 0644}});
}

TEST(UploadEntrySizes, NamesThatAreNotPackagePathsGoIntoTheBundleUncounted) {
  const std::vector<compress::TarEntry> entries = {
      {"a\\b.js", bytes("55555"), 0644},       {"aux.txt", bytes("4444"), 0644},
      {"build-report.json", bytes("{}"), 0644}, {"index.html", bytes("<p>"), 0644},
      {"lpt1/x.js", bytes("333"), 0644},        {"moltravine.txt", bytes("name=G\n"), 0644},
      {"sub/CON.png", bytes("1"), 0644},        {"sub/build-report.json", bytes("{}"), 0644},
      {"trailing.", bytes("22"), 0644},
  };
  // Left out are a\b.js, aux.txt, the top-level build-report.json, lpt1/x.js, sub/CON.png and
  // trailing.; the counted bytes are 3 + 7 + 2 = 12.
  const auto counted = upload_entry_sizes(entries);
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"index.html", 3}, {"moltravine.txt", 7}, {"sub/build-report.json", 2}};
  EXPECT_EQ(counted, expected);
  // Caps the left-out files would break: 12 bytes, and three files plus sub/.
  EXPECT_TRUE(check_upload_entries(counted, {12, 4, package::LimitSource::Override}));
  EXPECT_FALSE(check_upload_entries(counted, {11, 4, package::LimitSource::Override}));
  EXPECT_FALSE(check_upload_entries(counted, {12, 3, package::LimitSource::Override}));

  auto bundle = bundle_upload_entries(entries, std::nullopt, std::nullopt);
  ASSERT_TRUE(bundle) << bundle.error();
  auto tar = compress::gzip_decompress(*bundle, {1 << 30, 1 << 30, 0, 1 << 20});
  ASSERT_TRUE(tar);
  auto read = compress::read_tar(*tar, tar->size());
  ASSERT_TRUE(read);
  std::vector<std::string> paths;
  for (const auto& e : *read) paths.push_back(e.path);
  // The uncounted names still travel under client/, in byte order, and the top-level
  // build-report.json is the one file left out of the bundle.
  const std::vector<std::string> carried = {"client/a\\b.js",  "client/aux.txt",   "client/index.html",
                                            "client/lpt1/x.js", "client/sub/CON.png", "client/sub/build-report.json",
                                            "client/trailing.", "moltravine.txt"};
  EXPECT_EQ(paths, carried);
}

}  // namespace
}  // namespace moltravine::publish
