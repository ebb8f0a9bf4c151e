#pragma once
// A scratch folder for the unit tests that run on Windows too (under wine): standard C++ only, so
// a test that includes it stays in the Windows build, where the POSIX helpers of tests/support/
// are left out. Removed with everything in it when the object goes away.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace moltravine::test {

class ScratchDir {
 public:
  // A fresh folder in the system's temporary folder, named after `prefix`.
  explicit ScratchDir(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            (prefix + std::to_string(std::random_device{}()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  // `name` (UTF-8, `/`-separated) below the folder.
  std::filesystem::path operator/(const std::string& name) const {
    return path_ / std::filesystem::u8path(name);
  }
  const std::filesystem::path& path() const { return path_; }
  // The folder's path as UTF-8 text.
  std::string text() const {
    const auto bytes = path_.u8string();
    return std::string(bytes.begin(), bytes.end());
  }
  // Writes `bytes` to `name`, making its folders.
  void write(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories((*this / name).parent_path());
    std::ofstream(*this / name, std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace moltravine::test
