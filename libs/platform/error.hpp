#pragma once
// The error of every platform API operation, `SdkError`, and how it is made: from a refusing
// answer of the platform (`error_from_response`), from a failed exchange
// (`sdk_error_from_transport`), or with a fixed kind and message where an operation finds a
// problem itself.
//
// The Display text is what the user reads after "moltravine: ": the message alone without a
// status, "{message} ({status})" with one, "{message} ({status} {code})" with a code too. Text
// that came from the platform (message and code) is shown with its control, format and
// bidirectional characters escaped as "\u{hex}", so an answer cannot rewrite the user's terminal.
//
// `ApiFailure` is the failure of the operations that can also end in a sentence of their own (the
// rate-limit wait, the bundle uploads): the platform error, a transport failure of the upload
// socket, or that sentence.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"
#include "net/http.hpp"

namespace moltravine::platform {

enum class SdkErrorKind : uint8_t {
  Cancelled = 0,           // a cancelled token, or net::TransportError Cancelled
  Transport = 1,           // net::TransportError Failed or TooLarge
  Unsupported = 2,         // net::TransportError Unsupported
  SignedOut = 3,           // no usable credential left
  Unauthorized = 4,        // 401
  TermsRequired = 5,       // 403 with code "terms_acceptance_required"
  Forbidden = 6,           // any other 403
  NotFound = 7,            // 404, 410
  Conflict = 8,            // 409
  PreconditionFailed = 9,  // 412
  TooLarge = 10,           // 413
  RateLimited = 11,        // 429
  QuotaExceeded = 12,      // 507
  Invalid = 13,            // 400, 422; a request the client refuses to send
  Unavailable = 14,        // 502, 503, 504
  Server = 15,             // every other status
  Decode = 16,             // an answer that lacks what the operation needs
};

// The kind's name ("TermsRequired"), also its Debug text.
std::string_view sdk_error_kind_name(SdkErrorKind kind);

struct SdkError {
  SdkErrorKind kind = SdkErrorKind::Server;
  std::optional<uint16_t> status{};        // the answer's status; absent without an answer
  std::optional<std::string> code{};       // the platform's machine-readable code
  std::string message{};                   // at most 2048 bytes when taken from an answer
  std::optional<std::chrono::seconds> retry_after{};  // at most one day
  std::optional<json::JsonValue> details{};  // the answer's JSON when it was an object

  // An error found by the client itself: no status, code, delay or details.
  static SdkError plain(SdkErrorKind kind, std::string message) { return {kind, {}, {}, std::move(message), {}, {}}; }
};

std::string to_display_text(const SdkError& error);  // display_sdk_error
// `SdkError { kind: Conflict, status: Some(409), code: None, message: "…", retry_after: None }`;
// `details` is never shown.
std::string debug_text(const SdkError& error);

// The limits under which the client parses answers itself: 24 MiB, depth 64, 1,000,000 values,
// strings of at most 24 MiB.
constexpr json::JsonLimits api_json_limits() { return {25165824, 64, 1000000, 25165824}; }

// The error a refusing answer stands for; never fails. `now` (Unix seconds, absent when unknown)
// turns a Retry-After date into a delay.
//
// JSON body (valid UTF-8 within `api_json_limits`): the code is the string "code" (any length),
// else an "error" of 1 to 64 bytes of a-z, 0-9 and "_"; the message the first string of "error",
// "message", "title". A body that is not JSON gives its text (invalid UTF-8 replaced, trimmed,
// first 512 characters); otherwise "HTTP {status}". Messages are cut to 2048 bytes on a character
// boundary.
SdkError error_from_response(const net::HttpResponse& answer, std::optional<uint64_t> now);

// The delay the first Retry-After header asks for: whole seconds ("+30" allowed), or an
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") less `now`; at most 86,400 s, never negative.
// Absent for any other form, and for a date when `now` is unknown.
std::optional<std::chrono::seconds> retry_after_delay(const net::HeaderList& headers, std::optional<uint64_t> now);

// Kind Cancelled, Transport or Unsupported with the transport error's own text.
SdkError sdk_error_from_transport(net::TransportError error);

// Kind SignedOut, "no valid Moltravine credential".
SdkError signed_out_error();

struct ApiFailure {
  std::variant<SdkError, net::TransportError, std::string> cause;
};
// The platform error's Display text, the transport error's text, or the sentence.
std::string to_display_text(const ApiFailure& failure);

}  // namespace moltravine::platform
