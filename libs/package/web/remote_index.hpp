#pragma once
// The remote-object index moltravine-remote.json: which package files are remote objects, with
// each file's size and SHA-256, the compressed object's size when it is stored compressed, and
// for Ogg files the SHA-256 of every 256 KiB piece.
//
// The reader is strict and bounded: at most 16 MiB of text, JSON depth 4, 524,296 values and
// 512-byte strings, 65,536 files of at most 512 MiB each and 16 GiB in all; usable package paths
// only, no dot-names, reserved root names or names that differ only in case.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace moltravine::package {

using Sha256Bytes = std::array<uint8_t, 32>;

inline constexpr uint64_t kRemotePieceBytes = 262144;
inline constexpr uint64_t kMaxRemoteFileBytes = 536870912;

struct RemoteEntry {
  uint64_t size = 0;
  Sha256Bytes sha256{};
  std::optional<uint64_t> stored;  // the compressed object's length, when compressed
  friend bool operator==(const RemoteEntry&, const RemoteEntry&) = default;
};

struct RemoteIndex {
  std::map<std::string, RemoteEntry, std::less<>> files;
  std::map<std::string, std::vector<Sha256Bytes>, std::less<>> pieces;
};

// Why an index or the remote settings are refused. `Index` shows "moltravine-remote.json: {}",
// `Key` shows "moltravine.txt {key}: {reason}".
struct RemoteIndexError {
  struct Index {
    std::string message;
  };
  struct Key {
    std::string key;
    std::string reason;
  };
  std::variant<Index, Key> value;
  std::string message() const;
};
std::string to_display_text(const RemoteIndexError& error);

std::expected<RemoteIndex, RemoteIndexError> read_remote_index(std::string_view bytes);

// One entry per line, two spaces per level; members in the order sha256, size, stored, chunks.
std::string write_remote_index(const std::map<std::string, RemoteEntry, std::less<>>& files,
                               const std::map<std::string, std::vector<Sha256Bytes>, std::less<>>& pieces);

// Exactly 64 characters of 0-9 and a-f.
std::optional<Sha256Bytes> parse_sha256_hex(std::string_view text);

}  // namespace moltravine::package
