#pragma once
// What the session and its transports share: the longest message line, and the request in
// flight, which a transport that reads ahead can cancel as soon as the client asks.

#include <cstddef>
#include <mutex>
#include <optional>

#include "json/json.hpp"
#include "mcp/protocol.hpp"

namespace moltravine::mcp::internal {

inline constexpr size_t kLineCap = 16777216;  // bytes of one line, its LF included

// The request the main thread is serving. The lock is held only for the store, the release and
// the reader's comparison.
class InFlightSlot {
 public:
  void set(const json::JsonValue& id, CancelFlag flag);
  void clear();
  // Sets the flag of the request in flight when its id equals `id` (same JSON type and text).
  void cancel(const json::JsonValue& id);

 private:
  std::mutex mutex_;
  std::optional<json::JsonValue> id_;
  CancelFlag flag_;
};

}  // namespace moltravine::mcp::internal
