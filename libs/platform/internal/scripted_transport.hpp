#pragma once
// Test support: a transport that answers from a script in memory and keeps every request it was
// given, so the platform client's layers can be checked without a network.

#include <deque>
#include <string>
#include <vector>

#include "core/oneshot.hpp"
#include "sdk/https.hpp"
#include "sdk/platform_client.hpp"

namespace moltravine::sdk::test {

class ScriptedTransport final : public HttpTransport {
 public:
  std::vector<HttpRequest> sent;
  std::deque<HttpResult> answers;  // one per request, in order; an empty script fails the request

  ResponseFuture https_send(HttpRequest request, core::CancellationToken) override {
    sent.push_back(std::move(request));
    auto [sender, receiver] = core::make_completion<HttpResult>();
    if (answers.empty()) {
      sender.send(std::unexpected(TransportError::failed("script ran out")));
    } else {
      sender.send(std::move(answers.front()));
      answers.pop_front();
    }
    return ResponseFuture(std::nullopt, std::move(receiver));
  }
  ResponseFuture https_send_streaming(HttpRequest request, core::CancellationToken cancel, BodySink) override {
    return https_send(std::move(request), std::move(cancel));
  }

  void answer(uint16_t status, std::string body = {}, HeaderList headers = {}) {
    answers.push_back(HttpResponse{std::move(headers), std::vector<uint8_t>(body.begin(), body.end()), status});
  }
};

// The value of the first header `name` of `request`, or "<none>".
inline std::string header_of(const HttpRequest& request, std::string_view name) {
  auto value = find_header(request.headers, name);
  return value ? std::string(*value) : "<none>";
}

inline std::string body_text(const HttpRequest& request) {
  return request.body ? std::string(request.body->begin(), request.body->end()) : std::string();
}

struct ScriptedClient {
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<TokenCell> cell;
  std::vector<std::chrono::seconds> waits;
  std::string notices;
  PlatformClient client;

  explicit ScriptedClient(std::optional<std::string> token = "tok", ClientSettings settings = {})
      : cell(std::make_shared<TokenCell>(std::move(token))) {
    settings.rate_limit_wait = [this](std::chrono::seconds s) { waits.push_back(s); };
    settings.notice = [this](std::string_view line) { notices += line; };
    client = new_platform_client(transport, cell, std::move(settings));
  }
  ScriptedClient(const ScriptedClient&) = delete;
  ScriptedClient& operator=(const ScriptedClient&) = delete;
};

}  // namespace moltravine::sdk::test
