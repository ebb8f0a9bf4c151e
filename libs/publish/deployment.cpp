/*
 * Follows a server deployment through platform GET requests: wait_for_deployment polls the
 * container logs until the status ends or the wait runs out, fetch_latest_crash reads the first
 * crash of a one-item list page and then fetches that record by id, and query_hosting reports the
 * hosted address. Every request is built by get_request and sent through retry_rate_limited. A
 * refused deployment poll becomes a one-line message from deployment_refusal; the crash lookup
 * turns any failure into an empty result instead.
 */
#include "publish/internal/deployment.hpp"

#include <thread>

#include "base/bytes.hpp"
#include "base/display.hpp"
#include "base/format.hpp"
#include "base/utf8.hpp"
#include "platform/upload.hpp"
#include "publish/internal/answers.hpp"
#include "sys/time.hpp"

namespace moltravine::publish {
namespace {

using base::as_text;
using internal::kAnswerBudget;
using internal::string_member;

// Every request of this file is built here: a GET capped at kAnswerBudget bytes of answer and
// marked replayable.
net::HttpRequest get_request(std::string path) {
  net::HttpRequest request;
  request.path = std::move(path);
  request.max_response_bytes = kAnswerBudget;
  request.replayable = true;
  return request;
}

// Integer division truncates: 2,999,999 ns elapsed gives 2 ms.
int64_t elapsed_ms(int64_t start_ns) { return (sys::monotonic_ns() - start_ns) / 1000000; }

std::string deployment_refusal(const net::HttpResponse& answer) {
  json::JsonValue body;
  const std::string text = base::lossy_utf8(as_text(answer.body));
  // A body that does not parse leaves body default-constructed, so the answer reads as status
  // alone.
  if (auto parsed = json::parse_json(text, json::default_json_limits())) body = *parsed;
  std::string message, code;
  if (body.is_object() && !body.as_object().empty()) {
    message = string_member(body, "error");
    // "message" is used only when "error" is missing or not a text; for
    // {"error":"denied","code":"forbidden"} at 403 the result is "reading the deployment: HTTP 403
    // forbidden: denied".
    if (const auto* e = body.get("error"); !(e && e->is_string())) message = string_member(body, "message");
    code = string_member(body, "code");
    if (const auto* c = body.get("code"); !(c && c->is_string())) code.clear();
  }
  const bool has_code = body.is_object() && body.get("code") && body.get("code")->is_string();
  std::string http = has_code ? base::format("HTTP {} {}", answer.status, code) : base::format("HTTP {}", answer.status);
  // An answer without a message ends at its status (and code), never at a colon and a blank.
  if (!message.empty()) http += ": " + message;
  // The whole line, platform text included, passes through base::escape_hidden before it is shown.
  return "reading the deployment: " + base::escape_hidden(http);
}

}  // namespace

std::expected<DeploymentOutcome, std::string> wait_for_deployment(platform::PlatformClient& client, std::string_view game_id,
                                                                  std::chrono::seconds longest_wait, const LineSink& out,
                                                                  const DeploymentTiming& timing) {
  const int64_t start = sys::monotonic_ns();
  const std::string path = base::format("/api/v1/me/github-games/{}/container/logs?tail=200", game_id);
  // Starts empty, so the first status is printed unless the platform sends an empty text.
  std::string previous;
  for (;;) {
    auto answer = platform::retry_rate_limited(client, get_request(path));
    if (!answer) return std::unexpected(to_display_text(answer.error()));
    // Any status outside 200–299 ends the wait with the refusal text, not a retry.
    if (answer->status < 200 || answer->status > 299) return std::unexpected(deployment_refusal(*answer));
    json::JsonValue view = platform::parse_answer_body(answer->body);
    // A missing or non-text "deploymentStatus" reads as "unknown" and keeps the wait going.
    std::string status = "unknown";
    if (const auto* s = view.is_object() ? view.get("deploymentStatus") : nullptr; s && s->is_string()) status = s->as_string();
    if (status != previous) {
      out("Deployment: " + base::escape_hidden(status));
      previous = status;
    }
    // Only these two statuses end the wait early; each returns the last answer's body as the view.
    if (status == "running" || status == "failed") return DeploymentOutcome{status, std::move(view)};
    const int64_t elapsed = elapsed_ms(start);
    // Running out of time is not an error: the caller gets the current status and must check it. A
    // longest_wait of zero returns after the first poll.
    if (elapsed >= std::chrono::duration_cast<std::chrono::milliseconds>(longest_wait).count())
      return DeploymentOutcome{status, std::move(view)};
    // The time is checked before the sleep, so the last sleep can pass longest_wait by up to one
    // interval. With the defaults, a poll at 29 s sleeps 2 s and one at 31 s sleeps 5 s.
    std::this_thread::sleep_for(elapsed < timing.early_span.count() ? timing.early_interval : timing.late_interval);
  }
}

std::optional<json::JsonValue> fetch_latest_crash(platform::PlatformClient& client, std::string_view game_id) {
  const std::string list = base::format("/api/v1/me/github-games/{}/container/crashes", game_id);
  // Asks for one item of the first page and takes that item's id for the second request.
  auto answer = platform::retry_rate_limited(client, get_request(list + "?page=1&pageSize=1"));
  // Every failure of this lookup gives nothing, with no message.
  if (!answer) return std::nullopt;
  json::JsonValue page = platform::parse_answer_body(answer->body);
  const json::JsonValue* items = page.is_object() ? page.get("items") : nullptr;
  if (!items || !items->is_array() || items->as_array().empty()) return std::nullopt;
  const json::JsonValue& first = items->as_array()[0];
  if (!first.is_object() || first.as_object().empty()) return std::nullopt;
  const json::JsonValue* id = first.get("id");
  if (!id || !id->is_string()) return std::nullopt;
  // The id comes from the platform, so it is percent-encoded before it becomes a path segment.
  auto record = platform::retry_rate_limited(client, get_request(list + "/" + platform::percent_encode_segment(id->as_string())));
  if (!record || record->status < 200 || record->status > 299) return std::nullopt;
  return platform::parse_answer_body(record->body);
}

std::expected<json::JsonValue, std::string> query_hosting(platform::PlatformClient& client, std::string_view game_id,
                                                          const LineSink& out) {
  auto answer = platform::retry_rate_limited(client, get_request(base::format("/api/v1/me/github-games/{}/deployment", game_id)));
  if (!answer) return std::unexpected(to_display_text(answer.error()));
  // A non-2xx answer succeeds with a default JSON value; only a request that got no answer fails.
  if (answer->status < 200 || answer->status > 299) return json::JsonValue();
  json::JsonValue hosting = platform::parse_answer_body(answer->body);
  // The URL is shown only when it is a text, escaped like every platform text here.
  if (const auto* url = hosting.is_object() ? hosting.get("hostedUrl") : nullptr; url && url->is_string())
    out("Hosted at " + base::escape_hidden(url->as_string()));
  return hosting;
}

}  // namespace moltravine::publish
