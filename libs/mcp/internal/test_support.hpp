#pragma once
// Test helpers: JSON from text and back, fixed keys, the context of a per-request call, a
// writer into a buffer and tools whose listing waits for the test.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/base64.hpp"
#include "json/json.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tool_host.hpp"
#include "mcp/transport.hpp"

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

// Answers into a string, counting the writes; every write fails with "Broken pipe" once `fail`
// is set.
class BufferWriter final : public MessageWriter {
 public:
  std::expected<void, IoError> write_all(std::string_view bytes) override {
    if (fail) return std::unexpected(IoError{"Broken pipe"});
    std::lock_guard lock(mutex);
    ++writes;
    out.append(bytes);
    return {};
  }
  std::expected<void, IoError> flush() override { return {}; }
  std::string text() {
    std::lock_guard lock(mutex);
    return out;
  }
  std::mutex mutex;
  std::string out;
  int writes = 0;
  bool fail = false;
};

// Tools whose listing waits for the test: a tools/list request stays in flight until released.
class GatedTools final : public ToolHost {
 public:
  std::vector<ToolDescriptor> list_public_tools() override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= entered_; });
    return {tool_descriptor("t", "d", json::JsonObject{{"type", "object"}})};
  }
  std::expected<ToolOutcome, JsonRpcError> call_public_tool(std::string_view, const json::JsonValue&,
                                                            const CancelFlag&) override {
    return text_tool_result("ran");
  }
  void wait_entered(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int released_ = 0;
};

}  // namespace moltravine::mcp::test
