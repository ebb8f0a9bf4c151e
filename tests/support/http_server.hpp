#pragma once
// A static file server on 127.0.0.1 for tests: Python's http.server on a port the system picks,
// serving one directory. It stops when the object goes away, and by itself after a deadline.

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/peer.hpp"

namespace moltravine::test {

// A server program on 127.0.0.1 with a port the system picks: it binds, prints its port on the
// first line of standard output and serves; it is stopped when the object goes away.
class ScriptServer {
 public:
  // Python running `script` with `args` after it.
  ScriptServer(const std::string& script, const std::vector<std::string>& args)
      : ScriptServer(with_python(script, args)) {}
  // Any program: `argv[0]` is its path.
  explicit ScriptServer(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<const char*> c_argv;
      for (const auto& a : argv) c_argv.push_back(a.c_str());
      c_argv.push_back(nullptr);
      execvp(c_argv[0], const_cast<char* const*>(c_argv.data()));
      _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n > 0) port_ = std::atoi(buf);
  }
  ~ScriptServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static std::vector<std::string> with_python(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {python(), "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  pid_t pid_ = -1;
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
