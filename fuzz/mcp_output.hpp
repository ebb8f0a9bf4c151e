#pragma once
// The MCP targets' writer: every answer must be one line of JSON, an object that says
// "jsonrpc": "2.0".

#include <string_view>

#include "fuzz_support.hpp"
#include "json/json.hpp"
#include "mcp/protocol.hpp"
#include "mcp/transport.hpp"

namespace moltravine::fuzz {

class CheckedOutput final : public mcp::MessageWriter {
 public:
  std::expected<void, mcp::IoError> write_all(std::string_view bytes) override {
    FUZZ_CHECK(!bytes.empty() && bytes.find('\n') == bytes.size() - 1);
    auto message = json::parse_json(bytes.substr(0, bytes.size() - 1), mcp::kOutgoingLimits);
    FUZZ_CHECK(message && message->is_object());
    const json::JsonValue* version = message->get("jsonrpc");
    FUZZ_CHECK(version && version->is_string() && version->as_string() == "2.0");
    return {};
  }
  std::expected<void, mcp::IoError> flush() override { return {}; }
};

}  // namespace moltravine::fuzz
