#pragma once
// Runs the built moltravine-tools binary and captures what it prints.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/peer.hpp"

namespace moltravine::test {

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

namespace detail {

// Runs `launcher` (empty, or a program that runs the rest of its command line) on the program.
inline ToolResult run_tool_under(const std::string& launcher, const std::vector<std::string>& args, const std::string& input,
                                 const std::vector<std::string>& env, const std::string& cwd) {
  TempDir tmp;
  std::string command;
  if (!cwd.empty()) command += "cd " + shell_quote(cwd) + " && ";
  for (const auto& e : env) command += "env " + shell_quote(e) + " ";
  command += launcher + shell_quote(tool_path());
  for (const auto& a : args) command += " " + shell_quote(a);
  std::string err_path = (tmp / "stderr").string();
  command += " 2>" + shell_quote(err_path);
  auto peer = run_peer(command, input);
  ToolResult r;
  r.status = peer.status;
  r.out = std::move(peer.output);
  r.err = read_file(err_path);
  return r;
}

}  // namespace detail

// Runs the program with `args` (each passed as one argument), standard input from `input`,
// optional `env` assignments ("NAME=value") and working directory `cwd`.
inline ToolResult run_tool(const std::vector<std::string>& args, const std::string& input = {},
                           const std::vector<std::string>& env = {}, const std::string& cwd = {}) {
  return detail::run_tool_under({}, args, input, env, cwd);
}

// Runs the program as `run_tool` does, with a system call failing as `fault` says, in strace's
// injection form ("renameat:error=EIO", "fsync:error=EIO:when=3"), in every thread: a failure
// of the system itself, which no file on disk can be made to give.
inline ToolResult run_tool_with_fault(const std::string& fault, const std::vector<std::string>& args) {
  const std::string call = fault.substr(0, fault.find(':'));
  return detail::run_tool_under("strace -f -qq -o /dev/null -e trace=" + shell_quote(call) + " -e inject=" +
                                    shell_quote(fault) + " ",
                                args, {}, {}, {});
}

// Runs the program as `run_tool` does, under python3, which reports the largest peak resident
// size of the program and the processes it waited for, in KiB. A program past 1 GiB is stopped
// there, to spare the machine.
inline std::pair<ToolResult, uint64_t> run_tool_with_peak(const std::vector<std::string>& args, const std::string& input = {},
                                                          const std::vector<std::string>& env = {}) {
  TempDir tmp;
  const std::string launcher =
      std::string(python()) + " -c " +
      shell_quote("import resource, subprocess, sys, time\n"
                  "child = subprocess.Popen(sys.argv[2:])\n"
                  "while child.poll() is None:\n"
                  "    try:\n"
                  "        status = open('/proc/%d/status' % child.pid).read()\n"
                  "        rss = int(status.split('VmRSS:')[1].split()[0])\n"
                  "    except (OSError, IndexError):\n"
                  "        rss = 0\n"
                  "    if rss > (1 << 20):\n"
                  "        child.kill()\n"
                  "    time.sleep(0.05)\n"
                  "open(sys.argv[1], 'w').write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n"
                  "sys.exit(child.returncode if child.returncode >= 0 else 128 - child.returncode)\n") +
      " " + shell_quote((tmp / "peak").string()) + " ";
  ToolResult r = detail::run_tool_under(launcher, args, input, env, {});
  const std::string peak = read_file(tmp / "peak");
  return {std::move(r), peak.empty() ? 0 : std::stoull(peak)};
}

}  // namespace moltravine::test
