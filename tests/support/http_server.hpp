#pragma once
// A static file server on 127.0.0.1 for tests: Python's http.server on a port the system picks,
// serving one directory. It stops when the object goes away, and by itself after a deadline.

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "support/peer.hpp"

namespace moltravine::test {

// The first line a server writes to `fd`, once its newline has arrived, within `max_ms`; empty at
// the end of the stream, on an error or at the deadline. The newline is the signal: a writer may
// send the text and the newline in separate writes (Python does under PYTHONUNBUFFERED=1), so the
// text alone is not yet the whole line.
inline std::string read_first_line(int fd, int max_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// A server program on 127.0.0.1 with a port the system picks: it binds, prints its port on the
// first line of standard output and serves; it is stopped when the object goes away.
//
// The object holds both ends of the server's standard streams for the server's whole life: its
// standard input is a pipe that reaches its end when the object goes away (or the test process
// dies), and its standard output stays open, so a server writing after its port never meets a
// broken pipe (which ends a Python or Node server). Nothing reads past the first line, so a server
// must not write more than a pipe holds after it. The pipes are closed on exec, so no other child
// of the test holds them.
class ScriptServer {
 public:
  // Python running `script` with `args` after it.
  ScriptServer(const std::string& script, const std::vector<std::string>& args)
      : ScriptServer(with_python(script, args)) {}
  // Any program: `argv[0]` is its path.
  explicit ScriptServer(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::vector<const char*> c_argv;
    for (const auto& a : argv) c_argv.push_back(a.c_str());
    c_argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // The copies dup2 makes are kept across exec; the originals close with it.
      dup2(in[0], 0);
      dup2(out[1], 1);
      execvp(c_argv[0], const_cast<char* const*>(c_argv.data()));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (pid_ < 0) return;
    // A loaded machine can take many seconds to start an interpreter.
    const std::string line = read_first_line(stdout_, 60000);
    int port = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), port);
    if (ec == std::errc() && end == line.data() + line.size() && port > 0 && port < 65536) port_ = port;
  }
  ~ScriptServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // 0 when the server did not print a port.
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The server's process, or -1 when it did not start.
  pid_t pid() const { return pid_; }

 private:
  static std::vector<std::string> with_python(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {python(), "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
};

// A static file server: Python's http.server serving one directory, stopping by itself after a
// deadline.
class StaticServer : public ScriptServer {
 public:
  explicit StaticServer(const std::string& directory, int max_seconds = 120)
      : ScriptServer(
            "import functools, http.server, socketserver, sys, threading, os\n"
            "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
            "http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None\n"
            "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)\n"
            "print(server.server_address[1], flush=True)\n"
            "threading.Timer(float(sys.argv[2]), lambda: os._exit(0)).start()\n"
            "server.serve_forever()\n",
            {directory, std::to_string(max_seconds)}) {}
};

// Loads `url` in headless Chromium and returns the DOM once the page's load event has fired,
// that is after every script of the page ran or was refused (tests/support/chromium_dom.py).
// Bounded by `max_seconds`, after which the browser is killed and the status is not 0.
inline PeerResult chromium_dump_dom(const std::string& url, const std::string& profile_dir, int max_seconds = 180) {
  return run_peer(shell_quote(python()) + " " + shell_quote(std::string(MOLTRAVINE_SOURCE_DIR) + "/tests/support/chromium_dom.py") +
                  " " + shell_quote(url) + " " + shell_quote(profile_dir) + " " + std::to_string(max_seconds) +
                  " 2>/dev/null");
}

}  // namespace moltravine::test
