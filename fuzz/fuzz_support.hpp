#pragma once
// What the fuzz targets share: the libFuzzer entry point's types, a check that stops the run on a
// broken property, and a reader that splits one input into a few independent choices and
// payloads, so that a target can drive several inputs or options from one byte string.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace moltravine::fuzz {

// A property that must hold for every input. A failure prints what broke and aborts, which
// libFuzzer reports as a crash and keeps the input.
#define FUZZ_CHECK(condition)                                                                    \
  do {                                                                                           \
    if (!(condition)) {                                                                          \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                              \
    }                                                                                            \
  } while (0)

inline std::span<const uint8_t> bytes_of(const uint8_t* data, size_t size) { return {data, size}; }
inline std::string_view text_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes small choices from the front of the input and leaves the rest as the payload. Past the
// end, every choice is 0.
class InputSplitter {
 public:
  InputSplitter(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() {
    if (pos_ >= size_) return 0;
    return data_[pos_++];
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  // The next `length` bytes at most.
  std::span<const uint8_t> take(size_t length) {
    const size_t n = std::min(length, size_ - pos_);
    std::span<const uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  // A payload prefixed by a 16-bit length.
  std::span<const uint8_t> chunk() {
    const size_t length = size_t{byte()} << 8 | byte();
    return take(length);
  }
  std::string_view text_chunk() {
    auto c = chunk();
    return {reinterpret_cast<const char*>(c.data()), c.size()};
  }
  std::span<const uint8_t> rest() { return take(size_ - pos_); }
  std::string_view rest_text() {
    auto r = rest();
    return {reinterpret_cast<const char*>(r.data()), r.size()};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A scratch folder of this process under the system's temporary folder, removed at exit.
inline const std::filesystem::path& scratch_dir() {
  struct Dir {
    std::filesystem::path path;
    Dir() {
      path = std::filesystem::temp_directory_path() /
             ("moltravine-fuzz-" + std::to_string(std::hash<std::filesystem::path>{}(std::filesystem::current_path())) +
              "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
      std::filesystem::create_directories(path);
    }
    ~Dir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Dir dir;
  return dir.path;
}

// Writes `bytes` to `relative` under the scratch folder (its folders made as needed); the path.
inline std::filesystem::path write_scratch_file(const std::filesystem::path& relative, std::span<const uint8_t> bytes) {
  const std::filesystem::path path = scratch_dir() / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
  return path;
}

inline std::span<const uint8_t> bytes_of(std::string_view text) { return base::as_bytes(text); }

}  // namespace moltravine::fuzz
