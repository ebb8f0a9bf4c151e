#pragma once
// Secrets are overwritten before their memory is released: one wipe that the optimiser may not
// drop as a dead store, and buffers that wipe themselves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace moltravine::crypto {

// Zeroes `size` bytes at `data`. The empty assembler statement that reads the pointer and
// clobbers memory makes the stores observable, so they stay even when the memory is freed next.
inline void wipe_secret(void* data, size_t size) {
  if (size == 0) return;
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

// Wipes the characters of a secret text (a token, a key in text form), then empties it.
inline void wipe_secret_text(std::string& text) {
  wipe_secret(text.data(), text.size());
  text.clear();
}

// A fixed-size secret (a key, a derived secret) that is wiped when it goes out of scope.
template <size_t N>
struct SecretArray {
  std::array<uint8_t, N> bytes{};

  SecretArray() = default;
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  ~SecretArray() { wipe_secret(bytes.data(), N); }

  uint8_t* data() { return bytes.data(); }
  std::span<const uint8_t, N> view() const { return bytes; }
};

// A secret of run-time size that is wiped when it goes out of scope or is replaced.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // Takes over `bytes`, which the caller no longer holds.
  explicit SecretBytes(std::vector<uint8_t>&& bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  std::span<const uint8_t> view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Overwrites the bytes and leaves the buffer empty.
  void wipe() {
    wipe_secret(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace moltravine::crypto
