#pragma once
// Test helpers: JSON from text and back, fixed keys, and the context of a per-request call.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/base64.hpp"
#include "json/json.hpp"
#include "mcp/protocol.hpp"

namespace moltravine::mcp::test {

inline json::JsonValue parse(std::string_view text) {
  auto value = json::parse_json(text, json::default_json_limits());
  if (!value) throw std::runtime_error(std::string(text));
  return std::move(*value);
}

inline std::string text_of(const json::JsonValue& value) { return *json::json_to_string(value); }

inline std::string b64(std::string_view text) { return crypto::to_base64(text); }

inline std::array<uint8_t, 32> test_key(uint8_t fill) {
  std::array<uint8_t, 32> key;
  key.fill(fill);
  return key;
}

// A tools/call in the per-request revision from the standard-input principal.
inline RequestContext per_request(std::string_view params, std::string_view capabilities = "{}") {
  RequestContext context;
  context.mode = RevisionMode::PerRequest;
  context.revision = "2026-07-28";
  context.client_capabilities = parse(capabilities);
  context.method = "tools/call";
  context.params = parse(params);
  context.principal = "stdio";
  return context;
}

}  // namespace moltravine::mcp::test
