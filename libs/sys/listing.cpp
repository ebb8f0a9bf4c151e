/*
 * Lists a directory on Linux by calling getdents64 straight into the lister's reused buffer. It
 * walks the packed records, skips `.` and `..`, and passes each name and recorded type to the
 * shared storage, which `start` clears and `finish` turns into views. Batch statuses come from
 * fstatat relative to the directory handle, never following links.
 */
#include "sys/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/internal/listing_buffer.hpp"
#include "sys/internal/stat_status.hpp"

namespace moltravine::sys {
namespace {

// A getdents64 record: inode (8 bytes), next offset (8), record length (2), type (1), then the
// NUL-terminated name; records are 8-byte aligned.
constexpr size_t kRecordLengthAt = 16;
constexpr size_t kTypeAt = 18;
constexpr size_t kNameAt = 19;

FileType listed_type(unsigned char type) {
  switch (type) {
    case DT_REG: return FileType::Regular;
    case DT_DIR: return FileType::Directory;
    case DT_LNK: return FileType::Symlink;
    case DT_FIFO: return FileType::Fifo;
    case DT_SOCK: return FileType::Socket;
    case DT_CHR: return FileType::CharDevice;
    case DT_BLK: return FileType::BlockDevice;
    default: return FileType::Unknown;
  }
}

void take_status(int dir, const char* name, std::expected<FileStatus, FileError>& out) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    out = std::unexpected(FileError::from_errno(errno));
    return;
  }
  out = detail::status_of(st);
}

}  // namespace

std::expected<std::span<const DirectoryEntry>, FileError> DirectoryLister::list(const FileHandle& dir) {
  start();
  while (true) {
    long got;
    do {
      got = ::syscall(SYS_getdents64, dir.native(), buffer_.get(), detail::kListingBufferBytes);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(FileError::from_errno(errno));
    // Zero comes only once the handle's position is at the end; each earlier call returns whole
    // records, so a large directory takes several rounds.
    if (got == 0) break;
    for (long at = 0; at < got;) {
      const char* record = reinterpret_cast<const char*>(buffer_.get()) + at;
      unsigned short length;
      std::memcpy(&length, record + kRecordLengthAt, sizeof length);
      // `at` moves on before the `.`/`..` check, so skipping a record cannot stall the loop.
      at += length;
      std::string_view name(record + kNameAt);
      if (name == "." || name == "..") continue;
      FileType type = listed_type(static_cast<unsigned char>(record[kTypeAt]));
      // The offset is taken before appending, so it marks the name's first byte: "a" at 0, the
      // next name at 2, after the NUL.
      offsets_.emplace_back(static_cast<uint32_t>(names_.size()), type);
      names_.append(name);
      names_.push_back('\0');
    }
  }
  return finish();
}

void status_each(const FileHandle& dir, std::span<const char* const> names,
                 std::span<std::expected<FileStatus, FileError>> out) {
  // Each name fills only its own slot of `out`, so a failure stays there.
  for (size_t i = 0; i < names.size(); ++i) take_status(dir.native(), names[i], out[i]);
}

}  // namespace moltravine::sys
