#!/usr/bin/env python3
"""Drives `moltravine-tools mcp` with raw input lines and checks every answer line.

Usage: raw_lines.py TOOL GAME_DIR

Each case is the bytes written to standard input and the answers expected, in order, as JSON
values (compared after parsing, and checked to be single compact lines). The server must exit
with status 0 at the end of input every time.
"""
import base64
import fcntl
import json
import os
import subprocess
import sys
import time

TOOL, GAME = sys.argv[1], sys.argv[2]
CAP = 16777216
SUPPORTED = ["2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26"]
SERVER_INFO = {"name": "moltravine-tools", "version": "1.58.0"}
INSTRUCTIONS = ("Tools for this script game: validate its package, package web and native uploads, and optionally run "
                "native execution checks. Uploads and remote objects are prepared on disk; publishing requires the "
                "developer's separate CLI command. Structural validation does not execute scripts or replace runtime "
                "testing.")
PER_REQUEST = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
               "io.modelcontextprotocol/clientCapabilities": {}}


def line(value):
    return (json.dumps(value, separators=(",", ":")) + "\n").encode()


def req(id_, method, params=None, meta=None):
    m = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None or meta is not None:
        m["params"] = dict(params or {})
        if meta is not None:
            m["params"]["_meta"] = meta
    return line(m)


def note(method, params=None):
    m = {"jsonrpc": "2.0", "method": method}
    if params is not None:
        m["params"] = params
    return line(m)


def err(code, message, id_=None, data=None):
    e = {"code": code, "message": message}
    if data is not None:
        e["data"] = data
    out = {"error": e, "jsonrpc": "2.0"}
    if id_ is not None:
        out["id"] = id_
    return out


def ok(id_, result):
    return {"id": id_, "jsonrpc": "2.0", "result": result}


def per_request(result, ttl=None, scope=None, kind="complete"):
    r = dict(result)
    r["resultType"] = kind
    if scope is not None:
        r["ttlMs"] = ttl
        r["cacheScope"] = scope
    r["_meta"] = {"io.modelcontextprotocol/serverInfo": SERVER_INFO}
    return r


def run(data, timeout=60):
    p = subprocess.run([TOOL, "mcp", "--package", GAME], input=data, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


PING = ok(1, {})
REQUESTS_NEED_META = err(-32602, 'Requests need _meta "io.modelcontextprotocol/protocolVersion" (or an initialize '
                         'handshake first)', 1, {"supported": SUPPORTED})
TOKEN_PAYLOAD = json.dumps({"d": "0" * 64, "k": [], "m": "resources/read", "p": "0" * 64, "s": None,
                            "x": 4102444800}, separators=(",", ":")).encode()
FORGED_TOKEN = base64.b64encode(TOKEN_PAYLOAD).decode() + "." + base64.b64encode(b"\0" * 32).decode()
H = {"io.modelcontextprotocol/protocolVersion": "2025-06-18"}
# The check command's verdict, which the check_package tool gives as text and as structured content.
VERDICT_LINE = subprocess.run([TOOL, "check", GAME], capture_output=True, check=True).stdout.decode().rstrip("\n")
VERDICT_RESULT = {"content": [{"type": "text", "text": VERDICT_LINE}], "isError": False,
                  "structuredContent": json.loads(VERDICT_LINE)}

CASES = [
    # Framing: CRLF endings, blank lines, a last line without LF, invalid UTF-8.
    ("crlf", req(1, "ping")[:-1] + b"\r\n", [PING]),
    ("cr cr lf", req(1, "ping")[:-1] + b"\r\r\n", [PING]),
    ("blank and whitespace lines", b"\n\r\n \t \n\xe3\x80\x80\n" + req(1, "ping"), [PING]),
    ("last line without lf", req(1, "ping")[:-1], [PING]),
    ("empty input", b"", []),
    ("invalid utf-8 in a string becomes U+FFFD",
     b'{"jsonrpc":"2.0","id":1,"method":"a\xffb\xe2\x82","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}}\n',
     [err(-32601, "Method not found: a\ufffdb\ufffd", 1)]),
    ("invalid utf-8 outside strings", b'{"jsonrpc":"2.0",\xff}\n', [err(-32700, "Parse error: invalid JSON")]),
    # Messages that are not single requests.
    ("unparseable", b"{\n", [err(-32700, "Parse error: invalid JSON")]),
    ("batches", b"[]\n[1]\n" + b"[" + req(1, "ping")[:-1] + b"]\n",
     [err(-32600, "Batches are not supported")] * 3),
    ("non-objects", b'5\n"x"\nnull\n', [err(-32600, "Expected a JSON-RPC object")] * 3),
    # Envelope checks, in their order.
    ("empty object", b"{}\n", [err(-32600, 'jsonrpc must be "2.0"')]),
    ("jsonrpc as a number", b'{"jsonrpc":2.0,"id":1,"method":"ping"}\n', [err(-32600, 'jsonrpc must be "2.0"', 1)]),
    ("no method", b'{"jsonrpc":"2.0","id":1}\n', [err(-32600, "A request needs a method", 1)]),
    ("method not a string", b'{"jsonrpc":"2.0","id":"a","method":7}\n', [err(-32600, "A request needs a method", "a")]),
    ("client responses are ignored", b'{"jsonrpc":"2.0","id":1,"result":{}}\n{"jsonrpc":"2.0","id":1,"error":{}}\n', []),
    ("notification with bad params", b'{"jsonrpc":"2.0","method":"x","params":[]}\n', []),
    ("request with bad params", b'{"jsonrpc":"2.0","id":1,"method":"x","params":[]}\n',
     [err(-32602, "params must be an object", 1)]),
    ("params checked before the id", b'{"jsonrpc":"2.0","id":1.5,"method":"ping","params":5}\n',
     [err(-32602, "params must be an object")]),
    ("ids that cannot be answered",
     b"".join(b'{"jsonrpc":"2.0","id":%s,"method":"ping"}\n' % i for i in [b"1.5", b"null", b"true", b"9223372036854775808", b"{}"]),
     [err(-32600, "The id must be a string or an integer")] * 5),
    ("ids at the edges", req(9223372036854775807, "ping") + req(-1, "ping") + req("abc", "ping"),
     [ok(9223372036854775807, {}), ok(-1, {}), ok("abc", {})]),
    ("notifications get no answer",
     note("notifications/initialized") + note("notifications/whatever", {}) + note("notifications/cancelled", {"requestId": 99}), []),
    # Methods and revisions.
    ("method names are exact", req(1, "Ping"), [REQUESTS_NEED_META]),
    ("unknown method after handshake", req(0, "initialize", {"protocolVersion": "2025-06-18"})
     + req(1, "Ping"), [None, err(-32601, "Method not found: Ping", 1)]),
    ("tools/list needs a revision", req(1, "tools/list"), [REQUESTS_NEED_META]),
    ("per-request tools/list without a handshake", req(1, "tools/list", {"cursor": base64.b64encode(b"offset:3").decode()}, PER_REQUEST),
     [ok(1, per_request({"tools": []}, 60000, "private"))]),
    ("per-request server/discover", req(1, "server/discover", None, PER_REQUEST),
     [ok(1, per_request({"supportedVersions": SUPPORTED, "instructions": INSTRUCTIONS,
                         "capabilities": {"prompts": {"listChanged": True},
                                          "resources": {"listChanged": True, "subscribe": True},
                                          "tools": {"listChanged": True}}}, 3600000, "public"))]),
    ("per-request ping is not served", req(1, "ping", None, PER_REQUEST), [err(-32601, "Method not found: ping", 1)]),
    ("discover needs the per-request revision", req(1, "server/discover", None, H),
     [err(-32601, "Method not found: server/discover", 1)]),
    ("handshake revision named in _meta", req(1, "prompts/list", None, H), [ok(1, {"prompts": []})]),
    ("unsupported revision", req(1, "tools/list", None, {"io.modelcontextprotocol/protocolVersion": "2025-06-18 "}),
     [err(-32022, "Unsupported protocol version", 1, {"requested": "2025-06-18 ", "supported": SUPPORTED})]),
    ("revision not a string", req(1, "tools/list", None, {"io.modelcontextprotocol/protocolVersion": 20250618}),
     [err(-32602, "The protocol version must be a string", 1)]),
    ("_meta not an object", req(1, "ping", {"_meta": []}), [err(-32602, "_meta must be an object", 1)]),
    ("per-request without capabilities", req(1, "tools/list", None, {"io.modelcontextprotocol/protocolVersion": "2026-07-28"}),
     [err(-32602, "_meta needs the client capabilities object", 1)]),
    ("initialize agrees a handshake revision",
     req(1, "initialize", {"protocolVersion": "2026-07-28"}) + req(2, "initialize", {"protocolVersion": "2025-03-26"})
     + req(3, "initialize", {}) + req(4, "resources/templates/list"),
     [ok(1, {"capabilities": {"prompts": {"listChanged": True}, "resources": {"listChanged": True, "subscribe": False},
                              "tools": {"listChanged": True}},
             "instructions": INSTRUCTIONS, "protocolVersion": "2025-11-25", "serverInfo": SERVER_INFO}),
      ("protocolVersion", "2025-03-26"),
      err(-32602, "initialize needs a protocolVersion", 3), ok(4, {"resourceTemplates": []})]),
    ("invalid cursor", req(1, "resources/list", {"cursor": "b2Zmc2V0Oi0x"}, H), [err(-32602, "Invalid cursor", 1)]),
    # Resources, prompts and tool calls.
    ("resource not found by revision mode",
     req(1, "resources/read", {"uri": "file:///x"}, H) + req(2, "resources/read", {"uri": "file:///x"}, PER_REQUEST),
     [err(-32002, "Resource not found", 1, {"uri": "file:///x"}), err(-32602, "Resource not found", 2, {"uri": "file:///x"})]),
    ("request state not a string", req(1, "resources/read", {"uri": "u", "requestState": 5}, PER_REQUEST),
     [err(-32602, "requestState must be a string", 1)]),
    ("tampered request state", req(1, "resources/read", {"uri": "u", "requestState": FORGED_TOKEN}, PER_REQUEST)
     + req(2, "resources/read", {"uri": "u", "requestState": "e30=.AAAA"}, PER_REQUEST)
     + req(3, "resources/read", {"uri": "u", "requestState": FORGED_TOKEN}, H),
     [err(-32602, "requestState is invalid or expired", 1), err(-32602, "requestState is invalid or expired", 2),
      err(-32002, "Resource not found", 3, {"uri": "u"})]),
    ("prompts/get", req(1, "prompts/get", {"name": "p", "arguments": {"a": 1}}, H) + req(2, "prompts/get", {"name": ""}, H),
     [err(-32602, "prompt arguments must be strings", 1), err(-32602, "Unknown prompt: ", 2)]),
    ("tools/call parameters",
     req(1, "tools/call", {"name": 5}, H) + req(2, "tools/call", {}, H)
     + req(3, "tools/call", {"name": "x", "arguments": []}, H)
     + req(4, "tools/call", {"name": "check_package", "arguments": "x"}, H)
     + req(5, "tools/call", {"name": ""}, H) + req(6, "tools/call", {"name": "run_checks"}, H)
     + req(7, "tools/call", {"name": "build", "arguments": {}}, H),
     [err(-32602, "tools/call needs a tool name", 1), err(-32602, "tools/call needs a tool name", 2),
      err(-32602, "arguments must be an object", 3), err(-32602, "arguments must be an object", 4),
      err(-32602, "Unknown tool: ", 5), err(-32602, "Unknown tool: run_checks", 6),
      err(-32602, "Unknown tool: build", 7)]),
    ("check_package in both modes",
     req(1, "tools/call", {"name": "check_package"}, H) + req(2, "tools/call", {"name": "check_package", "arguments": None}, H)
     + req(3, "tools/call", {"name": "check_package", "arguments": {}}, PER_REQUEST),
     [ok(1, VERDICT_RESULT), ok(2, VERDICT_RESULT), ok(3, per_request(VERDICT_RESULT))]),
    ("arguments outside the schema are a tool error",
     req(1, "tools/call", {"name": "check_package", "arguments": {"x": 1, "y": [2]}}, H)
     + req(2, "tools/call", {"name": "package_web", "arguments": {"outDir": 7, "engineVersion": "1.58.0"}}, H),
     [ok(1, {"content": [{"type": "text", "text": "Invalid arguments for check_package:\n"
                          "/x: no value is allowed here (/additionalProperties)\n"
                          "/y: no value is allowed here (/additionalProperties)"}], "isError": True}),
      ok(2, {"content": [{"type": "text", "text": "Invalid arguments for package_web:\n"
                          "/outDir: expected \"string\", found number (/properties/outDir/type)"}], "isError": True})]),
    # Subscriptions and their cancellation.
    ("subscribe, replace, cancel",
     req(5, "subscriptions/listen", {"notifications": {"toolsListChanged": True, "promptsListChanged": "yes"}}, PER_REQUEST)
     + req(5, "subscriptions/listen", {"notifications": {}}, PER_REQUEST)
     + note("notifications/cancelled", {"requestId": 5}) + req(6, "subscriptions/listen", {}, PER_REQUEST),
     [{"jsonrpc": "2.0", "method": "notifications/subscriptions/acknowledged",
       "params": {"_meta": {"io.modelcontextprotocol/subscriptionId": 5}, "notifications": {"toolsListChanged": True}}},
      {"jsonrpc": "2.0", "method": "notifications/subscriptions/acknowledged",
       "params": {"_meta": {"io.modelcontextprotocol/subscriptionId": 5}, "notifications": {}}},
      err(-32602, "subscriptions/listen needs a notifications filter", 6)]),
]


def check_answers(name, data, expected):
    code, out, errout = run(data)
    assert code == 0, f"{name}: exit status {code}, stderr {errout!r}"
    lines = out.split(b"\n")
    assert lines[-1] == b"", f"{name}: output does not end with a line feed: {out[-200:]!r}"
    lines = lines[:-1]
    assert len(lines) == len(expected), f"{name}: {len(lines)} answers, expected {len(expected)}: {out[:2000]!r}"
    for got_line, want in zip(lines, expected):
        got = json.loads(got_line)
        assert json.dumps(got, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode() == got_line, \
            f"{name}: not one compact line in key order: {got_line[:300]!r}"
        if want is None:
            continue
        if isinstance(want, tuple):
            assert got["result"][want[0]] == want[1], f"{name}: {got_line!r}"
            continue
        assert got == want, f"{name}:\n got  {got}\n want {want}"


def check_line_cap():
    # A line whose bytes before the LF reach the cap is one byte over it (the LF counts).
    at_cap = b'"' + b"a" * (CAP - 3) + b'"\n'          # CAP - 1 bytes, then LF: exactly the cap
    over = b'"' + b"a" * (CAP - 2) + b'"\n'            # CAP bytes, then LF: one byte over
    # And a last line without an LF that is over the cap when the input ends.
    check_answers("lines at and over the cap", at_cap + over + req(1, "ping") + b" " * (CAP + 1),
                  [err(-32600, "Expected a JSON-RPC object"), err(-32700, "Message too large"), PING,
                   err(-32700, "Message too large")])


def thread_state(pid, name):
    """(voluntary context switches, current system call line) of the thread called `name`."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        if open(f"/proc/{pid}/task/{tid}/comm").read().strip() == name:
            status = open(f"/proc/{pid}/task/{tid}/status").read()
            switches = int(status.split("voluntary_ctxt_switches:")[1].split()[0])
            return switches, open(f"/proc/{pid}/task/{tid}/syscall").read().split()
    raise AssertionError(f"no thread {name}")


def wait_until(predicate, what, seconds=20):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.001)


def read_exactly(stream, count):
    data = b""
    while len(data) < count:
        chunk = os.read(stream.fileno(), count - len(data))
        assert chunk, "output ended early"
        data += chunk
    return data


def check_cancellation_in_flight(cancel):
    # A tools/call is in flight from the moment the server takes it until its answer is made;
    # before a tool runs, the server writes out the answers it holds. With the output pipe kept
    # nearly full, that write blocks, and the request stays in flight until the driver reads on:
    # a cancellation sent meanwhile must withhold the tool call's answer, and only that one.
    p = subprocess.Popen([TOOL, "mcp", "--package", GAME], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    capacity = fcntl.fcntl(p.stdout.fileno(), 1032)  # F_GETPIPE_SZ
    big = req(1, "m" * (capacity + 40000), None, H)          # an answer larger than the pipe
    held = req(2, "h" * 40000, None, H)                      # an answer the server holds back
    call = req(7, "tools/call", {"name": "check_package"}, H)
    big_answer = len(big) + 50
    p.stdin.write(big)
    p.stdin.flush()
    wait_until(lambda: thread_state(p.pid, "main")[1][:2] == ["1", "0x1"], "the big answer to block")
    switches, _ = thread_state(p.pid, "mlt-mcp-stdin")
    p.stdin.write(held + call)
    p.stdin.flush()
    wait_until(lambda: thread_state(p.pid, "mlt-mcp-stdin")[0] > switches and
               thread_state(p.pid, "mlt-mcp-stdin")[1][0] == "0", "the reader to queue both requests")
    # Let the big answer finish, leaving a few pages free: too few for the held answer.
    out = read_exactly(p.stdout, big_answer - capacity + 8192)
    held_size = len(json.dumps(err(-32601, "Method not found: " + "h" * 40000, 2), separators=(",", ":"))) + 1
    wait_until(lambda: thread_state(p.pid, "main")[1][:2] == ["1", "0x1"] and
               int(thread_state(p.pid, "main")[1][3], 16) == held_size, "the tool call to wait on its write")
    if cancel:
        switches, _ = thread_state(p.pid, "mlt-mcp-stdin")
        p.stdin.write(note("notifications/cancelled", {"requestId": 7}))
        p.stdin.flush()
        wait_until(lambda: thread_state(p.pid, "mlt-mcp-stdin")[0] > switches and
                   thread_state(p.pid, "mlt-mcp-stdin")[1][0] == "0", "the reader to take the cancellation")
    p.stdin.write(req(8, "ping", {}, H))
    p.stdin.close()
    out += p.stdout.read()
    assert p.wait(timeout=20) == 0
    ids = [json.loads(x).get("id") for x in out.split(b"\n")[:-1]]
    assert ids == ([1, 2, 8] if cancel else [1, 2, 7, 8]), ids


def check_threads_and_exit():
    p = subprocess.Popen([TOOL, "mcp", "--package", GAME], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write(req(1, "ping"))
    p.stdin.flush()
    assert json.loads(p.stdout.readline()) == PING
    names = sorted(open(f"/proc/{p.pid}/task/{t}/comm").read().strip() for t in os.listdir(f"/proc/{p.pid}/task"))
    assert names == sorted(["main", "mlt-mcp-stdin"]), names
    p.stdin.close()
    assert p.wait(timeout=10) == 0
    assert p.stdout.read() == b""


for case in CASES:
    check_answers(*case)
check_line_cap()
check_threads_and_exit()
check_cancellation_in_flight(cancel=False)
check_cancellation_in_flight(cancel=True)
print(f"{len(CASES)} cases, the line cap, the thread check and the cancellation in flight passed")
