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

// Runs the program with `args` (each passed as one argument), standard input from `input`,
// optional `env` assignments ("NAME=value") and working directory `cwd`.
inline ToolResult run_tool(const std::vector<std::string>& args, const std::string& input = {},
                           const std::vector<std::string>& env = {}, const std::string& cwd = {}) {
  TempDir tmp;
  std::string command;
  if (!cwd.empty()) command += "cd " + shell_quote(cwd) + " && ";
  for (const auto& e : env) command += "env " + shell_quote(e) + " ";
  command += shell_quote(tool_path());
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

// Runs the program as `run_tool` does, under python3, which reports the largest peak resident
// size of the program and the processes it waited for, in KiB. A program past 1 GiB is stopped
// there, to spare the machine.
inline std::pair<ToolResult, uint64_t> run_tool_with_peak(const std::vector<std::string>& args, const std::string& input = {},
                                                          const std::vector<std::string>& env = {}) {
  TempDir tmp;
  std::string command;
  for (const auto& e : env) command += "env " + shell_quote(e) + " ";
  command += std::string(python()) + " -c " +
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
             " " + shell_quote((tmp / "peak").string()) + " " + shell_quote(tool_path());
  for (const auto& a : args) command += " " + shell_quote(a);
  command += " 2>" + shell_quote((tmp / "stderr").string());
  auto peer = run_peer(command, input);
  ToolResult r{peer.status, std::move(peer.output), read_file(tmp / "stderr")};
  const std::string peak = read_file(tmp / "peak");
  return {std::move(r), peak.empty() ? 0 : std::stoull(peak)};
}

}  // namespace moltravine::test
