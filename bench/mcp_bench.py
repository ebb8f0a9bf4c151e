#!/usr/bin/env python3
"""Throughput and memory of `moltravine-tools mcp` beside a minimal server of the official MCP
library, on the same file of pipelined requests, in the same run.

Usage: mcp_bench.py [TOOL] [COUNT]   (defaults: build-bench/tools/moltravine-tools/moltravine-tools, 100000)

The input is one initialize, the initialized notification, then COUNT ping requests. Each server
reads the file on standard input and writes its answers to a pipe that is drained as it goes; the
run counts the answers, the wall time and the peak resident memory. Both sides are timed the same
way, as whole processes, and each figure is the median of RUNS runs. Memory flatness is judged by
running a tenth of the requests as well: the peak should barely move.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench/tools/moltravine-tools/moltravine-tools")
RUNS = 3
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
GAME = os.path.join(ROOT, "examples/sample-game")
NODE_MODULES = os.path.join(ROOT, "tests/node/node_modules")


def make_input(path, count):
    with open(path, "wb") as f:
        f.write(json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                            "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                                       "clientInfo": {"name": "bench", "version": "1"}}}).encode() + b"\n")
        f.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        for i in range(1, count + 1):
            f.write(b'{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % i)


def measure(command, input_path, env=None):
    """Wall seconds, answer lines and peak RSS (KiB) of one server run."""
    with open(input_path, "rb") as stdin:
        start = time.perf_counter()
        p = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE, env=env)
        lines = 0
        for chunk in iter(lambda: p.stdout.read(1 << 16), b""):
            lines += chunk.count(b"\n")
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = time.perf_counter() - start
    assert os.waitstatus_to_exitcode(status) == 0, (command, status)
    return elapsed, lines, usage.ru_maxrss


def main():
    ours = [TOOL, "mcp", "--package", GAME]
    sdk = ["node", os.path.join(ROOT, "bench/mcp_sdk_server.cjs")]
    env = dict(os.environ, NODE_PATH=NODE_MODULES)
    with tempfile.TemporaryDirectory() as tmp:
        full = os.path.join(tmp, "full.jsonl")
        tenth = os.path.join(tmp, "tenth.jsonl")
        make_input(full, COUNT)
        make_input(tenth, COUNT // 10)
        results = {}
        for name, command in (("moltravine-tools", ours), ("sdk McpServer", sdk)):
            runs = [measure(command, full, env) for _ in range(RUNS)]
            for _, lines, _ in runs:
                assert lines == COUNT + 1, (name, lines)
            t = statistics.median(r[0] for r in runs)
            peak = statistics.median(r[2] for r in runs)
            _, _, peak_tenth = measure(command, tenth, env)
            results[name] = t
            print(f"{name:18} {COUNT} pings: {t:7.3f} s, {COUNT / t:10.0f} requests/s, "
                  f"peak RSS {peak / 1024:6.1f} MiB ({peak_tenth / 1024:6.1f} MiB for {COUNT // 10})")
        ratio = results["sdk McpServer"] / results["moltravine-tools"]
        print(f"throughput ours / sdk: {ratio:.2f}x (whole processes, median of {RUNS} runs)")


if __name__ == "__main__":
    main()
