/*
 * Turns refusing platform answers and failed exchanges into SdkError values, and renders them as
 * display and debug text. error_from_response parses the body as JSON under api_json_limits. It
 * takes the code and message from an object, or the message from the raw text, picks the kind from
 * the status, and reads the delay through retry_after_delay. retry_after_delay accepts whole
 * seconds or an IMF-fixdate measured against the caller's clock, and caps both at a day.
 */
#include "platform/error.hpp"

#include <array>

#include "base/ascii.hpp"
#include "base/civil_date.hpp"
#include "base/decimal.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "base/display.hpp"
#include "base/format.hpp"

namespace moltravine::platform {

namespace {

constexpr size_t kMaxMessageBytes = 2048;
constexpr size_t kMaxBodyChars = 512;
// One day in seconds, the cap for both numeric and date delays.
constexpr uint64_t kMaxRetryAfter = 86400;

// Limits the "error" fallback to code-shaped text: "not_found" qualifies, but "Not found" or a
// sentence does not, so a human message in "error" is not taken for a code.
bool is_code_text(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text)
    if (!(base::is_ascii_lower(c) || base::is_ascii_digit(c) || c == '_')) return false;
  return true;
}

// The code changes the kind only for 403.
SdkErrorKind kind_of_status(uint16_t status, const std::optional<std::string>& code) {
  switch (status) {
    case 400: case 422: return SdkErrorKind::Invalid;
    case 401: return SdkErrorKind::Unauthorized;
    case 403: return code && *code == "terms_acceptance_required" ? SdkErrorKind::TermsRequired : SdkErrorKind::Forbidden;
    case 404: case 410: return SdkErrorKind::NotFound;
    case 409: return SdkErrorKind::Conflict;
    case 412: return SdkErrorKind::PreconditionFailed;
    case 413: return SdkErrorKind::TooLarge;
    case 429: return SdkErrorKind::RateLimited;
    case 507: return SdkErrorKind::QuotaExceeded;
    case 502: case 503: case 504: return SdkErrorKind::Unavailable;
    default: return SdkErrorKind::Server;
  }
}

bool is_http_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// An IMF-fixdate: whole days since 1970-01-01 (none when the count passes 64 bits) and the
// second of that day.
struct HttpDate {
  std::optional<int64_t> day;
  uint64_t second = 0;
};

// Fields are split on runs of whitespace, so extra spaces are accepted; the weekday is only
// required to end with a comma. Example: "Sun, 06 Nov 1994 08:49:37 GMT" gives second 8·3600 +
// 49·60 + 37 = 31777.
std::optional<HttpDate> imf_fixdate(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_http_space(text[pos])) ++pos;
    size_t start = pos;
    while (pos < text.size() && !is_http_space(text[pos])) ++pos;
    if (pos > start) parts.push_back(text.substr(start, pos - start));
  }
  if (parts.size() != 6 || !parts[0].ends_with(',') || parts[5] != "GMT") return std::nullopt;
  auto day = base::number_text_to_u64(parts[1]);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (parts[2] == kMonths[i]) month = i + 1;
  if (month == 0) return std::nullopt;
  auto year = base::number_text_to_u64(parts[3]);
  if (!year || *year < 1970) return std::nullopt;
  std::string_view time = parts[4];
  std::array<uint64_t, 3> hms{};
  for (size_t i = 0; i < 3; ++i) {
    // The hour and minute end at a colon; the second takes whatever remains, and a missing colon
    // fails.
    size_t colon = i < 2 ? time.find(':') : time.size();
    if (colon == std::string_view::npos) return std::nullopt;
    auto n = base::number_text_to_u64(time.substr(0, colon));
    if (!n) return std::nullopt;
    hms[i] = *n;
    // min keeps the removal within the text when the last field used all of it.
    time.remove_prefix(std::min(colon + 1, time.size()));
  }
  // A second of 60 is allowed.
  if (hms[0] > 23 || hms[1] > 59 || hms[2] > 60) return std::nullopt;
  return HttpDate{base::days_from_civil_checked(*year, month, static_cast<unsigned>(*day)),
                  hms[0] * 3600 + hms[1] * 60 + hms[2]};
}

// Seconds from `now` until `date`: 0 when it is not later, at most a day. Days are compared
// first, so a date of any year meets any 64-bit `now` without a sum that could overflow.
uint64_t seconds_until(const HttpDate& date, uint64_t now) {
  // Example: now = 10·86400 + 100. Day 10 at second 3700 gives 3700 − 100 = 3600, and day 11 at
  // second 0 gives 86300. A day past tomorrow would be at least 86401 s away, so the cap is
  // returned directly.
  const uint64_t today = now / 86400;
  if (!date.day || static_cast<uint64_t>(*date.day) > today + 1) return kMaxRetryAfter;
  const uint64_t day = static_cast<uint64_t>(*date.day);
  if (day < today) return 0;
  const uint64_t ahead = (day - today) * 86400 + date.second;
  const uint64_t passed = now % 86400;
  return ahead <= passed ? 0 : std::min(ahead - passed, kMaxRetryAfter);
}

// Renders an optional as "Some(x)" or "None" for debug_text.
template <typename T>
std::string optional_text(const std::optional<T>& value, auto show) {
  return value ? "Some(" + show(*value) + ")" : std::string("None");
}

}  // namespace

std::string_view sdk_error_kind_name(SdkErrorKind kind) {
  // Entries follow the enum values 0 to 16; at() throws for any value outside them.
  static constexpr std::array<std::string_view, 17> kNames = {
      "Cancelled", "Transport",     "Unsupported", "SignedOut",   "Unauthorized", "TermsRequired",
      "Forbidden", "NotFound",      "Conflict",    "PreconditionFailed", "TooLarge", "RateLimited",
      "QuotaExceeded", "Invalid",   "Unavailable", "Server",      "Decode"};
  return kNames.at(static_cast<size_t>(kind));
}

std::string to_display_text(const SdkError& error) {
  // Message and code are escaped; the status is a number and needs no escaping.
  const std::string message = base::escape_hidden(error.message);
  if (!error.status) return message;
  if (!error.code) return base::format("{} ({})", message, *error.status);
  return base::format("{} ({} {})", message, *error.status, base::escape_hidden(*error.code));
}

std::string debug_text(const SdkError& error) {
  // Doubled braces print literal braces.
  return base::format("SdkError {{ kind: {}, status: {}, code: {}, message: {}, retry_after: {} }}",
                      sdk_error_kind_name(error.kind),
                      optional_text(error.status, [](uint16_t s) { return std::to_string(s); }),
                      optional_text(error.code, [](const std::string& c) { return base::quote_text(c, base::kQuoteAscii); }),
                      base::quote_text(error.message, base::kQuoteAscii),
                      optional_text(error.retry_after, [](std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }));
}

// Only the first matching header counts: every path after a match returns, so an unreadable first
// header gives nothing even when a later one would parse.
std::optional<std::chrono::seconds> retry_after_delay(const net::HeaderList& headers, std::optional<uint64_t> now) {
  for (const auto& [name, value] : headers) {
    if (!base::equals_ascii_nocase(name, "retry-after")) continue;
    const std::string_view text = base::trim_unicode_white_space(value);
    if (auto seconds = base::number_text_to_u64(text)) return std::chrono::seconds(std::min(*seconds, kMaxRetryAfter));
    if (!now) return std::nullopt;
    auto date = imf_fixdate(text);
    if (!date) return std::nullopt;
    return std::chrono::seconds(seconds_until(*date, *now));
  }
  return std::nullopt;
}

SdkError error_from_response(const net::HttpResponse& answer, std::optional<uint64_t> now) {
  SdkError error;
  error.status = answer.status;
  std::optional<json::JsonValue> parsed;
  // A body that fails to parse, for size or syntax, leaves parsed empty.
  if (auto value = json::parse_json_bytes(answer.body, api_json_limits())) parsed = std::move(*value);
  const json::JsonObject* object = parsed ? parsed->if_object() : nullptr;

  if (object) {
    // "code" of any length wins. Otherwise a code-shaped "error" serves as both code and message:
    // {"error":"not_found"} gives code and message "not_found".
    if (auto* code = parsed->get("code"); code && code->is_string()) {
      error.code = code->as_string();
    } else if (auto* e = parsed->get("error"); e && e->is_string() && is_code_text(e->as_string())) {
      error.code = e->as_string();
    }
  }

  std::optional<std::string> message;
  if (object) {
    for (std::string_view key : {"error", "message", "title"}) {
      if (auto* m = parsed->get(key); m && m->is_string()) {
        message = m->as_string();
        break;
      }
    }
  } else if (!parsed) {
    const std::string text =
        base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()));
    const std::string_view trimmed = base::trim_unicode_white_space(text);
    if (!trimmed.empty()) message = std::string(base::utf8_prefix_chars(trimmed, kMaxBodyChars));
  }
  const std::string shown = message.value_or(base::format("HTTP {}", answer.status));
  // The cut falls on a character boundary.
  error.message = std::string(base::utf8_prefix_bytes(shown, kMaxMessageBytes));
  error.kind = kind_of_status(answer.status, error.code);
  error.retry_after = retry_after_delay(answer.headers, now);
  if (object) error.details = std::move(*parsed);
  return error;
}

// Failed and TooLarge fall through to Transport.
SdkError sdk_error_from_transport(net::TransportError error) {
  SdkErrorKind kind = SdkErrorKind::Transport;
  if (error.kind == net::TransportError::Kind::Cancelled) kind = SdkErrorKind::Cancelled;
  if (error.kind == net::TransportError::Kind::Unsupported) kind = SdkErrorKind::Unsupported;
  return SdkError::plain(kind, to_display_text(error));
}

SdkError signed_out_error() { return SdkError::plain(SdkErrorKind::SignedOut, "no valid Moltravine credential"); }

std::string to_display_text(const ApiFailure& failure) {
  return std::visit([](const auto& cause) -> std::string {
    // The sentence is returned as is, without escaping.
    if constexpr (std::is_same_v<std::decay_t<decltype(cause)>, std::string>) return cause;
    else return to_display_text(cause);
  }, failure.cause);
}

}  // namespace moltravine::platform
