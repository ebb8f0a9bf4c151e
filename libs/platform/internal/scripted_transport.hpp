#pragma once
// Test support: a transport that answers from a script in memory and keeps every request it was
// given, so the platform client's layers can be checked without a network.

#include <deque>
#include <string>
#include <vector>

#include "core/oneshot.hpp"
#include "net/http.hpp"
#include "net/https.hpp"
#include "platform/client.hpp"

namespace moltravine::platform::test {

class ScriptedTransport final : public net::HttpTransport {
 public:
  std::vector<net::HttpRequest> sent;
  std::deque<net::HttpResult> answers;  // one per request, in order; an empty script fails the request

  net::ResponseFuture https_send(net::HttpRequest request, core::CancellationToken) override {
    sent.push_back(std::move(request));
    auto [sender, receiver] = core::make_completion<net::HttpResult>();
    if (answers.empty()) {
      sender.send(std::unexpected(net::TransportError::failed("script ran out")));
    } else {
      sender.send(std::move(answers.front()));
      answers.pop_front();
    }
    return net::ResponseFuture(std::nullopt, std::move(receiver));
  }
  net::ResponseFuture https_send_streaming(net::HttpRequest request, core::CancellationToken cancel, net::BodySink) override {
    return https_send(std::move(request), std::move(cancel));
  }

  void answer(uint16_t status, std::string body = {}, net::HeaderList headers = {}) {
    answers.push_back(net::HttpResponse{std::move(headers), std::vector<uint8_t>(body.begin(), body.end()), status});
  }
};

// The value of the first header `name` of `request`, or "<none>".
inline std::string header_of(const net::HttpRequest& request, std::string_view name) {
  auto value = net::find_header(request.headers, name);
  return value ? std::string(*value) : "<none>";
}

inline std::string body_text(const net::HttpRequest& request) {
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

}  // namespace moltravine::platform::test
