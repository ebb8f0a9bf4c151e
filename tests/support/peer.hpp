#pragma once
// Helpers for tests that ask an outside program for an independent answer.
//
// A missing peer is a test failure, never a skip: `run_peer` reports the exit status and the
// output, and the caller asserts on them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace moltravine::test {

struct PeerResult {
  int status = -1;  // exit status, or -1 when the program could not be run
  std::string output;
};

// Runs `command` through /bin/sh with `input` on its standard input (written to a temporary
// file, so large inputs cannot deadlock), capturing standard output. Standard error passes
// through to the test log.
inline PeerResult run_peer(const std::string& command, const std::string& input = {}) {
  namespace fs = std::filesystem;
  static int counter = 0;
  fs::path in = fs::temp_directory_path() /
                ("moltravine-peer-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  {
    std::ofstream f(in, std::ios::binary);
    f.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  std::string full = "( " + command + " ) < '" + in.string() + "'";
  PeerResult result;
  FILE* pipe = ::popen(full.c_str(), "r");
  if (!pipe) return result;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  fs::remove(in);
  return result;
}

// Debian's Python, which has the modules the tests rely on (cryptography, PIL).
inline const char* python() { return "/usr/bin/python3"; }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every entry below `root` by its relative path, with its bytes; directories as "<dir>".
inline std::map<std::string, std::string> file_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = std::filesystem::relative(entry.path(), root).generic_string();
    out[relative] = entry.is_directory() ? std::string("<dir>") : read_file(entry.path());
  }
  return out;
}

// The paths whose entries differ between two trees of `file_tree`, one a line with the side that
// has it alone or "differs"; empty when the trees are the same.
inline std::string tree_differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [path, bytes] : a) {
    auto it = b.find(path);
    if (it == b.end()) out += path + ": only in the first\n";
    else if (it->second != bytes) out += path + ": differs\n";
  }
  for (const auto& entry : b) {
    if (!a.contains(entry.first)) out += entry.first + ": only in the second\n";
  }
  return out;
}

// Leaves a socket file at `path` (bound, then closed: the file stays behind), for tests of what
// a walk or an open makes of one. False when the path is too long or the bind fails.
inline bool make_socket_file(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return false;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", text.c_str());
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (sock < 0) return false;
  const bool bound = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(sock);
  return bound;
}

// A fresh directory removed when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("moltravine-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string shared_dir() {
  const char* env = std::getenv("MOLTRAVINE_SHARED_DIR");
  return env ? env : MOLTRAVINE_SHARED_DIR;
}

inline std::string tool_path() {
  const char* env = std::getenv("MOLTRAVINE_TOOL");
  return env ? env : MOLTRAVINE_TOOL;
}

// Quotes `s` for /bin/sh.
// Bytes (chars or uint8_t) as lower-case hex: the form binary input and answers take on a
// peer's text lines.
inline std::string to_hex(const auto& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace moltravine::test
