#pragma once
// Test support: a byte reader over bytes in memory that hands them out a few at a time, so the
// readers above it meet every split of their input.

#include <algorithm>
#include <string>

#include "net/internal/http1.hpp"

namespace moltravine::net::test {

class MemoryReader final : public ByteReader {
 public:
  MemoryReader(std::string bytes, size_t step) : bytes_(std::move(bytes)), step_(step) {}
  std::expected<size_t, SocketFailure> read(std::span<uint8_t> buffer) override {
    size_t n = std::min({buffer.size(), step_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  size_t unread() const { return bytes_.size() - pos_; }

 private:
  std::string bytes_;
  size_t step_;
  size_t pos_ = 0;
};

inline std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace moltravine::net::test
