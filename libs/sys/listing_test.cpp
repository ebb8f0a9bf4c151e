// Directory listings with the types the directory records, checked against the system's own
// status of each entry, and statuses taken by the batch.
#include "sys/listing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "sys/confined.hpp"
#include "support/peer.hpp"

namespace moltravine::sys {
namespace {

namespace fs = std::filesystem;

std::map<std::string, FileType> listed(DirectoryLister& lister, const FileHandle& dir) {
  auto entries = lister.list(dir);
  EXPECT_TRUE(entries);
  std::map<std::string, FileType> out;
  if (!entries) return out;
  for (const auto& e : *entries) {
    EXPECT_EQ(e.name.data()[e.name.size()], '\0') << e.name;
    EXPECT_TRUE(out.emplace(std::string(e.name), e.type).second) << e.name;
  }
  return out;
}

TEST(DirectoryLister, TypesMatchTheStatusOfEachEntry) {
  test::TempDir s;
  std::ofstream(s / "file") << "12345";
  fs::create_directory(s / "dir");
  fs::create_symlink("file", s / "link");
  fs::create_directory_symlink("dir", s / "dir-link");
  ASSERT_EQ(::mkfifo((s / "fifo").c_str(), 0644), 0);
  ASSERT_TRUE(test::make_socket_file(s / "sock"));

  auto root = open_confined_root((s / "").string()).value();
  auto dir = open_confined_directory(root, "").value();
  DirectoryLister lister;
  auto entries = listed(lister, dir);
  const std::map<std::string, FileType> want = {
      {"file", FileType::Regular},  {"dir", FileType::Directory}, {"link", FileType::Symlink},
      {"dir-link", FileType::Symlink}, {"fifo", FileType::Fifo},  {"sock", FileType::Socket},
  };
  ASSERT_EQ(entries.size(), want.size());
  for (const auto& [name, type] : entries) {
    // A file system that records no types answers Unknown; ext4 and tmpfs record them.
    if (type != FileType::Unknown) {
      EXPECT_EQ(type, want.at(name)) << name;
    }
    EXPECT_EQ(type == FileType::Unknown ? want.at(name) : type, status_at(dir, name).value().type) << name;
  }

  // The statuses of the batch are those of `status_at`; a missing name fails alone.
  std::vector<std::string> names = {"file", "missing", "link", "dir"};
  std::vector<const char*> c_names;
  for (const auto& n : names) c_names.push_back(n.c_str());
  std::vector<std::expected<FileStatus, FileError>> out(names.size());
  status_each(dir, c_names, out);
  for (size_t i = 0; i < names.size(); ++i) {
    auto one = status_at(dir, names[i]);
    ASSERT_EQ(out[i].has_value(), one.has_value()) << names[i];
    if (!one) {
      EXPECT_EQ(out[i].error().kind, FileErrorKind::NotFound);
      continue;
    }
    EXPECT_EQ(out[i]->type, one->type) << names[i];
    EXPECT_EQ(out[i]->size, one->size) << names[i];
    EXPECT_EQ(out[i]->links, one->links) << names[i];
    EXPECT_TRUE(out[i]->same_object(*one)) << names[i];
    EXPECT_EQ(out[i]->readable_by_all, one->readable_by_all) << names[i];
  }
  EXPECT_EQ(out[0]->size, 5u);
}

TEST(DirectoryLister, LargeDirectoriesAndReuse) {
  test::TempDir s;
  // More names than one 64 KiB read holds, so the listing takes several reads.
  fs::create_directory(s / "big");
  const size_t count = 2500;
  for (size_t i = 0; i < count; ++i) {
    std::ofstream(s / ("big/" + std::string(40, 'n') + std::to_string(i)));
  }
  fs::create_directory(s / "small");
  std::ofstream(s / "small/only");
  auto root = open_confined_root((s / "").string()).value();
  DirectoryLister lister;
  auto big = listed(lister, open_confined_directory(root, "big").value());
  EXPECT_EQ(big.size(), count);
  EXPECT_TRUE(big.contains(std::string(40, 'n') + "2499"));
  // The second listing replaces the first.
  auto small = listed(lister, open_confined_directory(root, "small").value());
  EXPECT_EQ(small.size(), 1u);
  EXPECT_TRUE(small.contains("only"));
  EXPECT_EQ(listed(lister, open_confined_directory(root, "big").value()), big);
}

}  // namespace
}  // namespace moltravine::sys
