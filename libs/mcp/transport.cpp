// The session's side of every transport: answers written as lines, and the request in flight.

#include "mcp/transport.hpp"

#include "mcp/internal/transport.hpp"
#include "mcp/protocol.hpp"

namespace moltravine::mcp {

std::expected<void, IoError> write_message(MessageWriter& writer, const json::JsonValue& message) {
  auto text = json::write_json(message, kOutgoingLimits);
  if (!text) return std::unexpected(IoError{text.error().message()});
  text->push_back('\n');
  if (auto written = writer.write_all(*text); !written) return written;
  return writer.flush();
}

namespace internal {

using json::JsonValue;

void InFlightSlot::set(const JsonValue& id, CancelFlag flag) {
  std::optional<JsonValue> copy = json::clone_json_value(id);
  std::lock_guard lock(mutex_);
  id_.swap(copy);
  flag_ = std::move(flag);
}

void InFlightSlot::clear() {
  std::optional<JsonValue> released;
  CancelFlag flag;
  std::lock_guard lock(mutex_);
  id_.swap(released);
  flag_.swap(flag);
}

void InFlightSlot::cancel(const JsonValue& id) {
  std::lock_guard lock(mutex_);
  if (id_ && flag_ && json::json_value_eq(*id_, id)) flag_->store(true);
}

}  // namespace internal
}  // namespace moltravine::mcp
