#include "platform/upload_socket.hpp"

#include <algorithm>

#include "base/decimal.hpp"
#include "core/task.hpp"
#include "platform/client.hpp"
#include "base/display.hpp"
#include "base/format.hpp"

namespace moltravine::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kEventsPerTurn = 64;
constexpr std::string_view kComplete = R"({"type":"complete"})";
constexpr std::string_view kAbort = R"({"type":"abort"})";

class WebSocketChannel final : public UploadChannel {
 public:
  explicit WebSocketChannel(std::unique_ptr<net::WebSocketClient> client) : client_(std::move(client)) {}
  std::expected<void, net::TransportError> send(net::SocketMessage message) override { return client_->send(std::move(message)); }
  std::vector<net::SocketEvent> receive(size_t max_count) override { return client_->receive(max_count); }
  void close(uint16_t code, std::span<const uint8_t> reason) override { client_->close(code, reason); }
  uint64_t unsent_bytes() override { return client_->unsent_bytes(); }
  void wait(std::chrono::milliseconds limit) override { client_->wait_for_progress(limit); }

 private:
  std::unique_ptr<net::WebSocketClient> client_;
};

net::SocketMessage text_message(std::string_view text) {
  return net::SocketMessage{net::SocketMessage::Kind::Text, std::vector<uint8_t>(text.begin(), text.end())};
}

// A member that is a plain non-negative integer within 64 bits.
std::optional<uint64_t> count_member(const json::JsonValue& message, std::string_view key) {
  const json::JsonValue* value = message.get(key);
  const std::string* text = value ? value->if_number_text() : nullptr;
  return text ? base::number_text_to_u64(*text) : std::nullopt;
}

// The text of a member that is a whole number of at least zero, in any spelling and of any
// size, with its value; none for anything else.
struct Count {
  std::string_view text;
  json::WholeNumber whole;
};
std::optional<Count> whole_member(const json::JsonValue& message, std::string_view key) {
  const json::JsonValue* value = message.get(key);
  const std::string* text = value ? value->if_number_text() : nullptr;
  if (!text) return std::nullopt;
  const auto whole = json::number_text_to_whole(*text);
  if (!whole) return std::nullopt;
  return Count{*text, *whole};
}

struct UploadState {
  uint64_t sent = 0;
  uint64_t acked = 0;
  bool ready_heard = false;
  bool complete_sent = false;
  SteadyClock::time_point last_heard = SteadyClock::now();
};

std::string quiet_message(const UploadState& s, uint64_t size) {
  return base::format("the upload socket went quiet for three minutes ({}; sent {} of {} bytes, {} acknowledged{})",
                      s.ready_heard ? "ready heard" : "no ready heard", s.sent, size, s.acked,
                      s.complete_sent ? ", complete sent" : "");
}

// `received` is the platform's number text, shown as it wrote it.
std::string over_acknowledged_message(std::string_view received, uint64_t sent) {
  return base::format("the platform acknowledged {} bytes, more than the {} bytes sent", received, sent);
}

std::string ended_message(const net::SocketEvent& event) {
  const std::string code = event.code ? base::format("Some({})", *event.code) : std::string("None");
  return base::format("the upload socket closed before a result ({} {})", code, base::escape_hidden(event.reason));
}

bool holds_end(std::span<const net::SocketEvent> events) {
  return std::any_of(events.begin(), events.end(),
                     [](const net::SocketEvent& event) { return event.kind == net::SocketEvent::Kind::Ended; });
}

// Closes with `code` and `reason`, then waits for the connection's end, so that the close frame
// and the platform's answer go through before the caller goes on (and perhaps ends the process,
// which would cut the connection without its close). The worker's own timers bound that wait
// (2 s once its close frame went); the quiet limit is only a backstop. An end already among
// `unread` (the rest of the turn that closed) is the one awaited: no later turn would report it
// again.
void close_and_await_end(UploadChannel& channel, uint16_t code, std::string_view reason,
                         std::span<const net::SocketEvent> unread, const UploadSocketSettings& settings) {
  channel.close(code, std::span(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
  if (holds_end(unread)) return;
  const auto until = SteadyClock::now() + settings.quiet_limit;
  while (SteadyClock::now() < until) {
    for (const net::SocketEvent& event : channel.receive(kEventsPerTurn))
      if (event.kind == net::SocketEvent::Kind::Ended) return;
    channel.wait(settings.idle_sleep);
  }
}

}  // namespace

std::string upload_socket_path(const UploadTarget& target, std::string_view access_token, bool merge) {
  std::string path = "/ws/v1/game-upload?";
  if (auto* existing = std::get_if<UploadTarget::Existing>(&target.value)) {
    path += base::format("gameId={}&", percent_encode_segment(existing->game_id));
  } else if (auto& name = std::get<UploadTarget::New>(target.value).display_name) {
    path += base::format("displayName={}&", percent_encode_segment(*name));
  }
  path += "access_token=" + percent_encode_segment(access_token);
  if (merge) path += "&mode=merge";
  return path;
}

std::expected<json::JsonValue, ApiFailure> run_upload_socket(UploadChannel& channel, std::span<const uint8_t> bundle,
                                                             const UploadSocketSettings& settings) {
  const uint64_t size = bundle.size();
  UploadState s;
  for (;;) {
    std::vector<net::SocketEvent> events = channel.receive(kEventsPerTurn);
    for (size_t i = 0; i < events.size(); ++i) {
      net::SocketEvent& event = events[i];
      s.last_heard = SteadyClock::now();
      if (event.kind == net::SocketEvent::Kind::Ended) return std::unexpected(ApiFailure{ended_message(event)});
      if (event.binary) continue;
      auto message = json::parse_json_bytes(event.data, json::default_json_limits());
      if (!message || !message->is_object()) continue;
      const json::JsonValue* type = message->get("type");
      if (!type || !type->is_string()) continue;
      const std::string& kind = type->as_string();
      if (kind == "ack") {
        if (auto received = whole_member(*message, "bytesReceived")) {
          // A count past what was sent is the platform's fault, however it is written and however
          // far past 64 bits; taken as it is, it would open the window past the bundle, and
          // dropped, it would stall the upload: either way the real cause would hide behind a
          // later silence.
          if (received->whole.beyond_u64 || received->whole.value > s.sent)
            return std::unexpected(ApiFailure{over_acknowledged_message(received->text, s.sent)});
          s.acked = received->whole.value;
        }
      } else if (kind == "ready") {
        s.ready_heard = true;
        if (auto limit = count_member(*message, "limitBytes"); limit && size > *limit) {
          (void)channel.send(text_message(kAbort));
          close_and_await_end(channel, 1000, "", std::span(events).subspan(i + 1), settings);
          return std::unexpected(ApiFailure{upload_refusal_message(413, *message)});
        }
      } else if (kind == "error") {
        const auto status = static_cast<uint16_t>(count_member(*message, "status").value_or(0) & 0xFFFF);
        return std::unexpected(ApiFailure{upload_refusal_message(status, *message)});
      } else if (kind == "result") {
        close_and_await_end(channel, 1000, "done", std::span(events).subspan(i + 1), settings);
        return std::move(*message);
      }
    }

    bool sent_binary = false;
    if (s.ready_heard && !s.complete_sent) {
      // `acked` never passes `sent`, so the difference is the unacknowledged count.
      while (s.sent < size && s.sent - s.acked < kSocketWindowBytes && channel.unsent_bytes() < kSocketQueuedBytes) {
        const uint64_t end = std::min(s.sent + kSocketPieceBytes, size);
        net::SocketMessage piece{net::SocketMessage::Kind::Binary,
                            std::vector<uint8_t>(bundle.begin() + static_cast<ptrdiff_t>(s.sent),
                                                 bundle.begin() + static_cast<ptrdiff_t>(end))};
        if (auto sent = channel.send(std::move(piece)); !sent) return std::unexpected(ApiFailure{sent.error()});
        s.sent = end;
        sent_binary = true;
      }
      if (s.sent == size) {
        if (auto sent = channel.send(text_message(kComplete)); !sent) return std::unexpected(ApiFailure{sent.error()});
        s.complete_sent = true;
      }
    }
    if (SteadyClock::now() - s.last_heard > settings.quiet_limit)
      return std::unexpected(ApiFailure{quiet_message(s, size)});
    if (!sent_binary) channel.wait(settings.idle_sleep);
  }
}

std::expected<json::JsonValue, ApiFailure> upload_bundle_socket(const net::HttpsClient& client,
                                                                std::string_view access_token,
                                                                const UploadTarget& target,
                                                                std::span<const uint8_t> bundle, bool merge,
                                                                const UploadSocketSettings& settings) {
  net::SocketRequest request;
  request.path = upload_socket_path(target, access_token, merge);
  request.limits = {1048576, kSocketPieceBytes, 1048576, kSocketPieceBytes};
  net::WebSocketConnect connect = net::connect_websocket(client, std::move(request));
  net::SocketReady ready = core::block_on(connect);
  if (!ready) return std::unexpected(ApiFailure{"upload socket: " + to_display_text(ready.error())});
  WebSocketChannel channel(std::move(*ready));
  return run_upload_socket(channel, bundle, settings);
}

}  // namespace moltravine::platform
