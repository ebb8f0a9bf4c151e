/*
 * Sends platform API requests through a shared transport, blocking on each response future while
 * watching a cancellation token. Transient statuses and transport failures are retried with
 * capped, jittered exponential backoff or the server's Retry-After, and a 401 gets one resend
 * after the token holder's refresh. The retry budget and the jitter state live on `PlatformClient`
 * and are shared by every call: each final non-retried answer refills the budget by one up to its
 * cap, and each retry spends one. `retry_rate_limited` wraps `send_api_request` in its own loop of
 * up to six 429 waits. Small helpers build header sets and escaped request and object paths.
 */
#include "platform/client.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/hex.hpp"
#include "base/unicode_tables.hpp"
#include "crypto/secret.hpp"
#include "sys/console.hpp"
#include "base/format.hpp"
#include "sys/time.hpp"

namespace moltravine::platform {

namespace {

// This count is separate from `settings.max_attempts`, which bounds the inner retries of each
// send.
constexpr uint32_t kRateLimitAttempts = 6;

SdkError cancelled_error() { return SdkError::plain(SdkErrorKind::Cancelled, "request cancelled"); }

// The response, or nothing when `cancel` was cancelled first (a cancelled token wins over a
// result that is ready at the same moment).
std::optional<net::HttpResult> wait_watching(net::ResponseFuture& future, const core::CancellationToken& cancel) {
  auto parker = std::make_shared<core::ThreadParker>();
  core::Waker waker(parker);
  auto cancelled = cancel.wait_cancelled();
  for (;;) {
    if (cancel.is_cancelled()) return std::nullopt;
    if (auto result = future.poll(waker)) {
      if (cancel.is_cancelled()) return std::nullopt;
      return result;
    }
    if (cancelled.poll(waker)) return std::nullopt;
    parker->park();
  }
}

bool path_allowed(std::string_view path) { return path.starts_with("/api/") || path.starts_with("/ws/"); }

// 429 and the 502–504 gateway statuses are the only statuses retried; everything else is returned
// as the answer.
bool is_retried_status(uint16_t status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// The delay doubles per attempt from `base_delay`, and the exponent is capped at 16 before the
// `max_delay` cap is applied. Jitter then scales it by 0.5 to 0.9995. Example: base 500 ms,
// attempt 3 gives 500·4 = 2000 ms; with x % 1000 = 400 the factor is 0.7, so the delay is 1400 ms.
std::chrono::milliseconds backoff_delay(PlatformClient& client, uint32_t attempt) {
  const auto& s = client.settings;
  const uint32_t exponent = std::min<uint32_t>(attempt - 1, 16);
  const double base = static_cast<double>(s.base_delay.count());
  double delay = std::min(base * std::ldexp(1.0, static_cast<int>(exponent)), static_cast<double>(s.max_delay.count()));
  uint32_t x = client.jitter_state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  client.jitter_state = x;
  delay *= 0.5 + static_cast<double>(x % 1000) / 2000.0;
  // Truncated to whole milliseconds.
  return std::chrono::milliseconds(static_cast<int64_t>(delay));
}

void default_rate_limit_wait(std::chrono::seconds seconds) { std::this_thread::sleep_for(seconds); }

// The result of the write is discarded, so a failing error stream never stops a wait.
void default_notice(std::string_view line) { (void)sys::write_stream(sys::Stream::Error, line); }

}  // namespace

TokenCell::~TokenCell() {
  if (token) crypto::wipe_secret_text(*token);
}

// This holder cannot fetch a new token. If the cell still holds the rejected token, or holds none,
// it wipes and clears it and reports NoCredential. If another token replaced it meanwhile, the
// caller retries with that token.
RefreshOutcome MemoryTokenHolder::refresh(std::string_view rejected, const core::CancellationToken&) {
  if (!cell_->token || *cell_->token == rejected) {
    if (cell_->token) crypto::wipe_secret_text(*cell_->token);
    cell_->token.reset();
    return RefreshOutcome::NoCredential;
  }
  return RefreshOutcome::UseCurrentToken;
}

PlatformClient new_platform_client(std::shared_ptr<net::HttpTransport> transport, std::shared_ptr<TokenCell> cell,
                                   ClientSettings settings) {
  PlatformClient client;
  // The budget is read from `settings` before the next line moves it away, so the client starts
  // with a full budget.
  client.retry_budget = settings.retry_budget_cap;
  client.settings = std::move(settings);
  if (!client.settings.rate_limit_wait) client.settings.rate_limit_wait = default_rate_limit_wait;
  if (!client.settings.notice) client.settings.notice = default_notice;
  client.transport = std::move(transport);
  client.token_holder = std::make_shared<MemoryTokenHolder>(std::move(cell));
  return client;
}

PlatformClient new_platform_client(net::HttpsClient https, std::shared_ptr<TokenCell> cell, ClientSettings settings) {
  return new_platform_client(std::make_shared<net::HttpsTransport>(std::move(https)), std::move(cell), std::move(settings));
}

// An injected clock wins. A wall clock before the epoch yields no current time rather than a
// wrapped value.
std::optional<uint64_t> client_unix_now(PlatformClient& client) {
  if (client.settings.clock) return client.settings.clock->unix_now();
  if (sys::wall_clock_ns() < 0) return std::nullopt;
  return sys::unix_time_now();
}

// Any HTTP status counts as success here. Only a cancel or a transport failure gives an error.
ApiResult send_once(PlatformClient& client, net::HttpRequest request, const core::CancellationToken& cancel) {
  auto future = client.transport->https_send(std::move(request), cancel);
  auto result = wait_watching(future, cancel);
  if (!result) return std::unexpected(cancelled_error());
  if (!*result) return std::unexpected(sdk_error_from_transport(std::move(result->error())));
  return std::move(**result);
}

ApiResult send_with_retries(PlatformClient& client, net::HttpRequest request, const core::CancellationToken& cancel) {
  const auto& s = client.settings;
  // Without a sleeper nothing is ever sent twice, so the request need not be kept.
  const bool may_retry = s.sleeper != nullptr && request.replayable;
  // Each retrying attempt sends a copy, so the original stays intact for the next attempt. Errors
  // other than Transport, such as Cancelled, return at once.
  for (uint32_t attempt = 1;; ++attempt) {
    if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
    ApiResult result = send_once(client, may_retry ? clone_http_request(request) : std::move(request), cancel);
    std::optional<std::chrono::seconds> asked;
    if (result) {
      if (!is_retried_status(result->status)) {
        client.retry_budget = std::min(client.retry_budget + 1, s.retry_budget_cap);
        return result;
      }
      // The server's requested wait replaces the backoff for the next sleep.
      asked = retry_after_delay(result->headers, client_unix_now(client));
    } else if (result.error().kind != SdkErrorKind::Transport) {
      return result;
    }
    // On giving up, the last answer or transport error is returned as it came. A Retry-After
    // longer than `max_delay` also stops retrying. Example: with `max_attempts` 3 and three 503
    // answers, there are two sleeps and the third 503 is returned.
    if (!may_retry || attempt >= s.max_attempts || client.retry_budget == 0 ||
        (asked && *asked > s.max_delay))
      return result;
    const std::chrono::milliseconds delay =
        asked ? std::chrono::duration_cast<std::chrono::milliseconds>(*asked) : backoff_delay(client, attempt);
    --client.retry_budget;
    if (cancel.is_cancelled() || !s.sleeper->sleep(delay, cancel)) return std::unexpected(cancelled_error());
  }
}

ApiResult send_api_request(PlatformClient& client, net::HttpRequest request, const core::CancellationToken& cancel) {
  if (!path_allowed(request.path))
    return std::unexpected(SdkError::plain(SdkErrorKind::Invalid, "request paths start with /api/ or /ws/"));
  // The token is copied out and each copy is wiped once it is no longer needed.
  std::optional<std::string> token = client.token_holder->current_token();
  // A request sent without a token is never repeated, so it can go as it is.
  if (!token) return send_with_retries(client, std::move(request), cancel);
  // A clone is sent because the original request is still needed for the resend after a 401.
  ApiResult result = send_with_retries(client, bearer_header(clone_http_request(request), token), cancel);
  if (!result || result->status != 401) {
    crypto::wipe_secret_text(*token);
    return result;
  }
  // Cancellation is checked on both sides of `refresh`, so a cancel during refresh wins over its
  // outcome.
  if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
  const RefreshOutcome outcome = client.token_holder->refresh(*token, cancel);
  crypto::wipe_secret_text(*token);
  if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
  switch (outcome) {
    case RefreshOutcome::KeepAnswer: return result;
    case RefreshOutcome::NoCredential: return std::unexpected(signed_out_error());
    case RefreshOutcome::TermsPending:
      return std::unexpected(SdkError::plain(SdkErrorKind::TermsRequired, "the player must accept the current terms"));
    case RefreshOutcome::AccountChanged:
      return std::unexpected(
          SdkError::plain(SdkErrorKind::SignedOut, "the credential now belongs to another account"));
    case RefreshOutcome::UseCurrentToken: break;
  }
  std::optional<std::string> renewed = client.token_holder->current_token();
  if (!renewed) return std::unexpected(signed_out_error());
  // A second 401 is returned as the answer; only one refresh is tried per call.
  ApiResult again = send_with_retries(client, bearer_header(std::move(request), renewed), cancel);
  crypto::wipe_secret_text(*renewed);
  return again;
}

// Only the first retry-after header counts, whatever its case. A value that is not a number, or no
// header at all, gives 10 s. Numbers are clamped, so "0" gives 1 s and "300" gives 120 s.
std::chrono::seconds rate_limit_wait_seconds(const net::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!base::equals_ascii_nocase(name, "retry-after")) continue;
    auto n = base::number_text_to_u64(base::trim_unicode_white_space(value));
    if (!n) return std::chrono::seconds(10);
    return std::chrono::seconds(std::clamp<uint64_t>(*n, 1, 120));
  }
  return std::chrono::seconds(10);
}

// Each attempt gets a fresh token that is never cancelled, so this loop ends only on a non-429
// answer, an error, or the attempt limit.
std::expected<net::HttpResponse, ApiFailure> retry_rate_limited(PlatformClient& client, net::HttpRequest request) {
  for (uint32_t attempts = 0;; ++attempts) {
    if (attempts >= kRateLimitAttempts) return std::unexpected(ApiFailure{"still rate limited after six attempts"});
    const bool last = attempts + 1 == kRateLimitAttempts;
    // The last attempt may take the request itself: nothing sends it again.
    auto result = send_api_request(client, last ? std::move(request) : clone_http_request(request),
                                   core::new_cancellation_token());
    if (!result) return std::unexpected(ApiFailure{std::move(result.error())});
    if (result->status != 429) return std::move(*result);
    const std::chrono::seconds wait = rate_limit_wait_seconds(result->headers);
    client.settings.notice(base::format("moltravine: rate limited; waiting {}s as Retry-After asks\n", wait.count()));
    client.settings.rate_limit_wait(wait);
  }
}

// The name is lower-cased, and only existing entries that already match it exactly are dropped, so
// at most one lower-case copy is left.
net::HttpRequest with_header(net::HttpRequest request, std::string_view name, std::string_view value) {
  std::string lower = base::to_lower_ascii(name);
  std::erase_if(request.headers, [&](const auto& h) { return h.first == lower; });
  request.headers.emplace_back(std::move(lower), std::string(value));
  return request;
}

// Without a token, the request, including any existing authorization header, is left unchanged.
net::HttpRequest bearer_header(net::HttpRequest request, const std::optional<std::string>& token) {
  if (!token) return request;
  std::erase_if(request.headers, [](const auto& h) { return h.first == "authorization"; });
  request.headers.emplace_back("authorization", "Bearer " + *token);
  return request;
}

net::HttpRequest clone_http_request(const net::HttpRequest& request) { return request; }

// A segment of only dots (or an empty one, through the max with 1) could act as a dot segment in a
// path, so every dot becomes %2E: ".." gives "%2E%2E" and "" gives "%2E". All other text goes
// through `base::percent_encode` with ":@".
std::string percent_encode_segment(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == '.'; })) {
    std::string out;
    for (size_t i = 0; i < std::max<size_t>(text.size(), 1); ++i) out += "%2E";
    return out;
  }
  return base::percent_encode(text, ":@");
}

// Only the game id is escaped; `tail` is inserted as given.
std::string game_endpoint_path(std::string_view game_id, std::string_view tail) {
  return base::format("/api/v1/me/github-games/{}/{}", percent_encode_segment(game_id), tail);
}

// The first two characters of the hash name the directory, and compressed objects get ".z": a hash
// "ab12…" gives "ab/ab12….z".
std::string remote_object_path(std::string_view sha256, bool compressed) {
  return base::format("{}/{}{}", sha256.substr(0, 2), sha256, compressed ? ".z" : "");
}

// Accepts 1 to 128 ASCII letters, digits, '_' or '-'.
bool is_valid_game_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return base::is_ascii_alnum(c) || c == '_' || c == '-';
  });
}

}  // namespace moltravine::platform
