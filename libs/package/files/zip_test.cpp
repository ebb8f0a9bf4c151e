// ZIP archives from independent writers read back byte for byte; hand-built archives that bend
// one rule each are refused with that rule's message.
#include "package/files/zip.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "compress/inflate.hpp"
#include "package/files/source.hpp"
#include "support/peer.hpp"

namespace moltravine::package {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// The open handle and its byte size, passed together to read_zip_directory, which needs the size
// to find the end record.
struct Archive {
  sys::FileHandle file;
  uint64_t size = 0;
};

// A file that cannot be opened fails the test but still yields an empty handle and size 0, so the
// read that follows reports an error instead of the helper dereferencing a missing handle.
Archive open_archive(const fs::path& path) {
  auto file = sys::open_file_for_reading(path.string());
  EXPECT_TRUE(file) << path;
  uint64_t size = file ? file->status()->size : 0;
  return Archive{file ? std::move(*file) : sys::FileHandle{}, size};
}

// Every file entry of the archive, read and checked.
std::map<std::string, std::string> read_all(const fs::path& path, std::string* error = nullptr) {
  // Directory errors and entry errors are both written to `error`; entry errors get a "read: "
  // prefix, which the expected messages in the rule tests depend on.
  Archive archive = open_archive(path);
  std::map<std::string, std::string> out;
  auto entries = read_zip_directory(archive.file, archive.size);
  if (!entries) {
    if (error) *error = entries.error().message();
    return out;
  }
  // Directory entries carry no data and are skipped; the first entry that fails to inflate ends
  // the walk, and the files read so far are returned.
  for (const auto& entry : *entries) {
    const auto* f = std::get_if<ZipFileEntry>(&entry);
    if (!f) continue;
    auto bytes = inflate_zip_entry(archive.file, f->name, f->locator);
    if (!bytes) {
      if (error) *error = "read: " + bytes.error().message();
      return out;
    }
    out[f->name] = std::string(bytes->begin(), bytes->end());
  }
  return out;
}

// A small tree of files of several sizes and kinds of content.
std::map<std::string, std::string> make_tree(const fs::path& dir) {
  // A fixed seed keeps the 70,000 random bytes the same on every run; such bytes barely compress,
  // while the repeated script lines compress well, so DEFLATE writers get both kinds of input.
  std::mt19937 rng(7);
  std::string random(70000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i % 97) + " of the game script\n";
  // The empty and one-byte files test the smallest sizes, and the nested name with é tests deep
  // paths and a non-ASCII name.
  std::map<std::string, std::string> files = {
      {"moltravine.txt", "name=Zipped\nengine.api=1\nengine.entry=main.js\n"},
      {"main.js", text},
      {"empty.bin", ""},
      {"one.bin", "x"},
      {"sprites/noise.bin", random},
      {"sprites/deep/\u00e9t\u00e9.txt", "summer"},
  };
  for (const auto& [name, bytes] : files) test::write_file(dir / name, bytes);
  return files;
}

TEST(ZipPeers, ArchivesFromIndependentWritersReadBackByteIdentical) {
  TempDir tmp;
  fs::path src = tmp / "src";
  auto files = make_tree(src);
  // Info-ZIP never sets the UTF-8 name flag, so its archives keep to ASCII names here.
  std::string names, ascii_names;
  std::map<std::string, std::string> ascii_files;
  for (const auto& [name, bytes] : files) {
    names += " " + test::shell_quote(name);
    // The tree's only non-ASCII name encodes é, whose UTF-8 lead byte is 0xC3, so finding that
    // byte is enough to leave the name out of the Info-ZIP lists.
    if (name.find('\xc3') != std::string::npos) continue;
    ascii_names += " " + test::shell_quote(name);
    ascii_files[name] = bytes;
  }
  const std::string cd = "cd " + test::shell_quote(src.string()) + " && ";
  // One script serves three writers: the mode picks stored or DEFLATE entries, and "streamed"
  // wraps the output so the writer cannot seek back to patch local headers.
  const std::string py = std::string(test::python()) + " -c " + test::shell_quote(R"(
import sys, zipfile
class Stream:  # no seek or tell: the writer must use data descriptors
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
out, mode = sys.argv[1], sys.argv[2]
method = zipfile.ZIP_STORED if mode == 'stored' else zipfile.ZIP_DEFLATED
with open(out, 'wb') as raw:
    target = Stream(raw) if mode == 'streamed' else raw
    with zipfile.ZipFile(target, 'w', method) as z:
        for name in sys.argv[3:]:
            z.write(name, name)
)");
  struct Writer {
    std::string name, command;
    bool ascii_only = false;
  };
  // Each writer runs inside the source directory and writes one level up, so stored names are
  // relative and the archive is not swept into its own input.
  const Writer writers[] = {
      {"python-deflate", py + " ../python-deflate.zip deflate" + names},
      {"python-stored", py + " ../python-stored.zip stored" + names},
      {"python-streamed", py + " ../python-streamed.zip streamed" + names},
      {"infozip", "zip -q -X ../infozip.zip" + ascii_names, true},
      {"infozip-stored", "zip -q -0 ../infozip-stored.zip" + ascii_names, true},
      // Written to a pipe: data descriptors, and the local header holds the uncompressed size
      // with zeros for the CRC and the compressed size.
      {"infozip-streamed", "(zip -q - " + ascii_names + " | cat > ../infozip-streamed.zip)", true},
      {"bsdtar", "bsdtar -c --format zip --options zip:hdrcharset=UTF-8 -f ../bsdtar.zip" + names},
      {"bsdtar-stored", "bsdtar -c --format zip --options zip:compression=store,zip:hdrcharset=UTF-8 -f ../bsdtar-stored.zip" + names},
  };
  for (const auto& w : writers) {
    // A writer that is missing or fails stops the whole test, since there would be no archive to
    // read.
    ASSERT_EQ(test::run_peer(cd + w.command).status, 0) << w.command;
    std::string error;
    auto read = read_all(tmp / (w.name + ".zip"), &error);
    EXPECT_EQ(error, "") << w.name;
    const auto& expected = w.ascii_only ? ascii_files : files;
    EXPECT_EQ(read.size(), expected.size()) << w.name;
    for (const auto& [name, bytes] : expected) {
      auto it = read.find(name);
      ASSERT_NE(it, read.end()) << w.name << " " << name;
      // EXPECT_TRUE on the comparison reports a mismatch without printing both contents, one of
      // which is 70,000 random bytes.
      EXPECT_TRUE(it->second == bytes) << w.name << " " << name;
    }
  }
}

TEST(ZipPeers, InfoZipFeaturesThatAreRefused) {
  TempDir tmp;
  fs::path src = tmp / "src";
  make_tree(src);
  // A relative link, which zip -y stores as a link entry instead of following it to main.js.
  fs::create_symlink("main.js", src / "link.js");
  // 64 bytes that open with a local header signature followed by zeros, prepended to a valid
  // archive below.
  test::write_file(tmp / "prefix.bin", std::string("PK\x03\x04", 4) + std::string(60, '\0'));
  const std::string cd = "cd " + test::shell_quote(src.string()) + " && ";
  struct Case {
    std::string command, zip, message;
  };
  // Each Info-ZIP command bends one rule: the é name left without the UTF-8 flag, a stored
  // symbolic link, ZIP64 records forced by -fz, a password, and a prefix whose offsets -A adjusts
  // so that only the prefix bytes are left outside every entry.
  const Case cases[] = {
      {"zip -q ../unflagged.zip sprites/deep/*", "unflagged.zip", "an entry name is not UTF-8"},
      {"zip -q -y ../links.zip main.js link.js", "links.zip",
       "the package holds a symbolic link or reparse point (\"link.js\"); packages hold plain files only"},
      {"zip -q -fz ../zip64.zip main.js", "zip64.zip", "unsupported ZIP feature: ZIP64"},
      {"zip -q -P secret ../encrypted.zip main.js", "encrypted.zip", "unsupported ZIP feature: encrypted entries"},
      {"zip -q ../plain.zip main.js && cat ../prefix.bin ../plain.zip > ../prefixed.zip && zip -q -A ../prefixed.zip",
       "prefixed.zip", "malformed ZIP archive: bytes outside every entry (a gap, a prefix or a hidden entry)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(test::run_peer(cd + c.command).status, 0) << c.command;
    std::string error;
    read_all(tmp / c.zip, &error);
    EXPECT_EQ(error, c.message) << c.command;
  }
}

TEST(ZipRules, HandBuiltArchivesMeetTheirRule) {
  TempDir tmp;
  // The fixture script writes every hand-built archive named in the table below into the temporary
  // directory.
  ASSERT_EQ(test::run_peer(std::string(test::python()) + " " MOLTRAVINE_SOURCE_DIR
                           "/tests/fixtures/package/make_zips.py " + test::shell_quote(tmp.path().string()))
                .status,
            0);
  const std::string malformed = "malformed ZIP archive: ";
  const std::string unsupported = "unsupported ZIP feature: ";
  const std::string disagree = malformed + "a local header disagrees with the central directory";
  struct Case {
    std::string zip, error;  // empty error: every entry reads back
  };
  // An empty error means the directory was accepted and every file entry inflated; errors without
  // the "read: " prefix come from the directory, those with it from entry data.
  const Case cases[] = {
      {"ok_comment.zip", ""},
      {"trailing_byte.zip", malformed + "no end of central directory record at the end"},
      {"descriptor_zero_local.zip", ""},
      {"descriptor_local_mismatch.zip", disagree},
      {"descriptor_wrong_size.zip", disagree},
      {"hidden_entry.zip", malformed + "bytes outside every entry (a gap, a prefix or a hidden entry)"},
      {"prefix.zip", malformed + "bytes outside every entry (a gap, a prefix or a hidden entry)"},
      {"same_local_twice.zip", malformed + "overlapping entries"},
      {"fifo.zip", "the package holds a device, pipe or socket (\"a.txt\")"},
      {"symlink.zip", "the package holds a symbolic link or reparse point (\"a.txt\"); packages hold plain files only"},
      {"dos_reparse.zip", "the package holds a symbolic link or reparse point (\"a.txt\"); packages hold plain files only"},
      {"unix_directory_mode.zip", ""},
      {"needs_45.zip", ""},
      {"needs_46.zip", unsupported + "entries needing a ZIP version past 4.5"},
      {"name_not_flagged.zip", "an entry name is not UTF-8"},
      {"name_flagged.zip", ""},
      {"name_invalid.zip", "an entry name is not UTF-8"},
      {"encrypted.zip", unsupported + "encrypted entries"},
      {"method_12.zip", unsupported + "compression methods other than stored and DEFLATE"},
      {"stored_sizes.zip", malformed + "stored sizes disagree"},
      {"directory_with_data.zip", malformed + "a directory entry carries data"},
      {"cd_extra_bytes.zip", malformed + "the central directory holds bytes it does not count"},
      {"multi_disk.zip", unsupported + "multi-disk archives"},
      {"counts_disagree.zip", malformed + "entry counts disagree"},
      {"zip64_marker.zip", unsupported + "ZIP64"},
      {"cd_bounds.zip", malformed + "central directory bounds"},
      {"empty.zip", ""},
      {"local_name_differs.zip", disagree},
      {"local_signature.zip", malformed + "local header signature"},
      {"stored_crc.zip", "read: \"a.txt\" is damaged: CRC-32 mismatch"},
      {"deflate_more.zip",
       "read: \"dir/b.bin\" is damaged: " + compress::inflate_error_message(compress::InflateError::OutputBudget)},
      {"deflate_fewer.zip", "read: \"dir/b.bin\" is damaged: its size differs from the archive's directory"},
      {"deflate_no_bytes.zip",
       "read: \"e.bin\" is damaged: " + compress::inflate_error_message(compress::InflateError::Truncated)},
      {"deflate_empty_block.zip", ""},
      {"deflate_trailing.zip",
       "read: \"t.bin\" is damaged: " + compress::inflate_error_message(compress::InflateError::TrailingData)},
  };
  for (const auto& c : cases) {
    std::string error;
    read_all(tmp / c.zip, &error);
    EXPECT_EQ(error, c.error) << c.zip;
  }
  // The flagged name decodes to é, and the flagged archive's only file comes first in the map.
  EXPECT_EQ(read_all(tmp / "name_flagged.zip").begin()->first, "\u00e9.txt");
  // An empty DEFLATE block must inflate to an empty file and not count as truncated data.
  EXPECT_EQ(read_all(tmp / "deflate_empty_block.zip").at("e.bin"), "");
  std::string short_error;
  // 21 bytes is one less than the 22-byte ZIP end-of-central-directory record, so no end record
  // can fit.
  test::write_file(tmp / "short.zip", std::string(21, 'x'));
  read_all(tmp / "short.zip", &short_error);
  EXPECT_EQ(short_error, malformed + "too short for an end record");
}

// In the 3-byte file "abc", offset 1 with length 2 covers bytes 1 and 2 and yields "bc"; offset 2
// with length 2 would need byte 3, so the read comes up short and counts as malformed.
TEST(ZipRead, ArchiveRangePastTheEndIsMalformed) {
  TempDir tmp;
  test::write_file(tmp / "f", "abc");
  Archive archive = open_archive(tmp / "f");
  EXPECT_EQ(read_archive_range(archive.file, 1, 2).value(), (std::vector<uint8_t>{'b', 'c'}));
  EXPECT_EQ(read_archive_range(archive.file, 2, 2).error().message(),
            "malformed ZIP archive: a record lies past the end of the archive");
}

}  // namespace
}  // namespace moltravine::package
