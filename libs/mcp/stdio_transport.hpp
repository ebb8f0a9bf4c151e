#pragma once
// The MCP server over a byte stream: one JSON-RPC message per line in, one compact JSON line per
// answer out.
//
// A reader thread ("moltravine-mcp-stdin") cuts the input into lines and queues them on an
// unbounded channel, so it keeps reading while the main thread serves a request and can see the
// client cancel that request at once. The main thread takes one item at a time, handles it
// completely and writes at most one line for it; answers leave in the order requests arrived.
//
// Lines: at most 16777216 bytes counting the LF (a longer line is dropped and answered with
// "Message too large"); invalid UTF-8 becomes U+FFFD; trailing CR and LF characters are removed;
// blank and all-whitespace lines are dropped.
//
// Typical use:
//   McpSession session(config, tools, writer);
//   auto ended = run_stdio_session(session, read_stdin);

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "mcp/session.hpp"
#include "mcp/transport.hpp"

namespace moltravine::mcp {

// Reads some bytes of input into the buffer: how many (0 at the end), or a failure, which also
// counts as the end.
using ReadSome = std::function<std::expected<size_t, std::string>(std::span<char>)>;

// Runs `session` over the bytes `read` gives: starts the reader thread, handles items until the
// input ends (success) or a write fails (that error, returned without waiting for the reader).
// Fails also when the reader thread cannot start.
std::expected<void, IoError> run_stdio_session(McpSession& session, ReadSome read);

}  // namespace moltravine::mcp
