/*
 * Checks how the platform error layer turns an HTTP answer into an SdkError, and how it renders
 * that error. The tests cover the kind, message, code, status and details taken from a status and
 * body, the display and debug texts, the retry-after header as a bounded delay, and how transport
 * failures map to kinds. Each table builds answers with the local `answer` helper and passes them
 * to `error_from_response`. A current time is given only where a retry delay is expected. The
 * tests share no state, so they may run in any order.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>

namespace moltravine::platform {
namespace {

// The body's bytes are copied exactly as written, so a case can hand the parser invalid UTF-8 or
// stray whitespace and see how it is treated.
net::HttpResponse answer(uint16_t status, std::string body, net::HeaderList headers = {}) {
  return net::HttpResponse{std::move(headers), std::vector<uint8_t>(body.begin(), body.end()), status};
}

// Statuses map to kinds one by one, not by class: 410 gives NotFound while 418 falls to Server,
// and 501 is Server while 502 is Unavailable. An empty body makes the message "HTTP {status}". The
// display text is the message followed by "(status code)", or "(status)" when there is no code.
TEST(ErrorFromResponse, KindMessageCodeAndDisplay) {
  // `code` is nullopt when the answer names none; an empty "code" string stays an empty code,
  // which is why that row displays as "bad (400 )".
  struct Case {
    uint16_t status;
    std::string body;
    SdkErrorKind kind;
    std::string message;
    std::optional<std::string> code;
    std::string display;
  };
  // A plain-text body is trimmed ("  no such game \n" becomes "no such game"). A JSON body with no
  // usable text, such as "[1,2]" or "{}", falls back to "HTTP {status}". An empty "error" string
  // is kept as an empty message and is not replaced.
  const Case cases[] = {
      {403, R"({"code":"terms_acceptance_required","error":"accept first"})", SdkErrorKind::TermsRequired,
       "accept first", "terms_acceptance_required", "accept first (403 terms_acceptance_required)"},
      // The error text doubles as the code when it has the code's form.
      {403, R"({"error":"terms_acceptance_required"})", SdkErrorKind::TermsRequired, "terms_acceptance_required",
       "terms_acceptance_required", "terms_acceptance_required (403 terms_acceptance_required)"},
      {403, R"({"error":"Not Yours"})", SdkErrorKind::Forbidden, "Not Yours", std::nullopt, "Not Yours (403)"},
      {400, R"({"code":"","message":"bad"})", SdkErrorKind::Invalid, "bad", "", "bad (400 )"},
      {404, "  no such game \n", SdkErrorKind::NotFound, "no such game", std::nullopt, "no such game (404)"},
      {500, "", SdkErrorKind::Server, "HTTP 500", std::nullopt, "HTTP 500 (500)"},
      {500, "[1,2]", SdkErrorKind::Server, "HTTP 500", std::nullopt, "HTTP 500 (500)"},
      {500, "{}", SdkErrorKind::Server, "HTTP 500", std::nullopt, "HTTP 500 (500)"},
      {418, "", SdkErrorKind::Server, "HTTP 418", std::nullopt, "HTTP 418 (418)"},
      {501, "", SdkErrorKind::Server, "HTTP 501", std::nullopt, "HTTP 501 (501)"},
      {410, "", SdkErrorKind::NotFound, "HTTP 410", std::nullopt, "HTTP 410 (410)"},
      {422, "", SdkErrorKind::Invalid, "HTTP 422", std::nullopt, "HTTP 422 (422)"},
      {502, "", SdkErrorKind::Unavailable, "HTTP 502", std::nullopt, "HTTP 502 (502)"},
      {409, "", SdkErrorKind::Conflict, "HTTP 409", std::nullopt, "HTTP 409 (409)"},
      {412, "", SdkErrorKind::PreconditionFailed, "HTTP 412", std::nullopt, "HTTP 412 (412)"},
      {413, "", SdkErrorKind::TooLarge, "HTTP 413", std::nullopt, "HTTP 413 (413)"},
      {429, "", SdkErrorKind::RateLimited, "HTTP 429", std::nullopt, "HTTP 429 (429)"},
      {507, "", SdkErrorKind::QuotaExceeded, "HTTP 507", std::nullopt, "HTTP 507 (507)"},
      {401, "", SdkErrorKind::Unauthorized, "HTTP 401", std::nullopt, "HTTP 401 (401)"},
      // An "error" that is not a string gives way to "message"; "title" comes last.
      {400, R"({"error":{"x":1},"message":"from message","title":"t"})", SdkErrorKind::Invalid, "from message",
       std::nullopt, "from message (400)"},
      {400, R"({"title":"only title"})", SdkErrorKind::Invalid, "only title", std::nullopt, "only title (400)"},
      {400, R"({"error":""})", SdkErrorKind::Invalid, "", std::nullopt, " (400)"},
      // Invalid UTF-8 is no JSON: the text, with the bad byte replaced.
      {500, "{\"error\":\"\xff\"}", SdkErrorKind::Server, "{\"error\":\"\xEF\xBF\xBD\"}", std::nullopt,
       "{\"error\":\"\xEF\xBF\xBD\"} (500)"},
      // A sequence cut short is one invalid sequence: one U+FFFD for its two bytes.
      {503, "down \xE2\x82!", SdkErrorKind::Unavailable, "down \xEF\xBF\xBD!", std::nullopt, "down \xEF\xBF\xBD! (503)"},
      // Platform text reaches the terminal with its control characters escaped.
      {400, "{\"error\":\"bad\\u001b[2Jnews\\u202e\",\"code\":\"c\\n\"}", SdkErrorKind::Invalid, "bad\x1b[2Jnews\u202e",
       "c\n", "bad\\u{1b}[2Jnews\\u{202e} (400 c\\u{a})"},
  };
  // Each field is checked on its own, and every failure prints the body, so a broken row can be
  // found among the cases.
  for (const auto& c : cases) {
    // No current time is passed, since none of these answers carries a retry-after header.
    SdkError e = error_from_response(answer(c.status, c.body), std::nullopt);
    EXPECT_EQ(e.kind, c.kind) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.status, c.status) << c.body;
    EXPECT_EQ(to_display_text(e), c.display) << c.body;
  }
}

// Only a JSON object body fills `details`; an array or plain text leaves it empty. A number member
// keeps its text as written, so 450 reads back as "450".
TEST(ErrorFromResponse, DetailsOnlyForObjects) {
  auto with = error_from_response(answer(409, R"({"receivedBytes":450})"), std::nullopt);
  ASSERT_TRUE(with.details);
  EXPECT_EQ(with.details->get("receivedBytes")->number_text(), "450");
  EXPECT_FALSE(error_from_response(answer(500, "[1]"), std::nullopt).details);
  EXPECT_FALSE(error_from_response(answer(500, "text"), std::nullopt).details);
}

// The two limits differ. Plain text is cut by characters: 512 two-byte characters make 1024 bytes.
// A JSON error string is cut by bytes, to at most 2048, and only at a character boundary.
TEST(ErrorFromResponse, LongMessagesAreCut) {
  // 3000 characters of plain text: the first 512 characters (here two bytes each).
  std::string body;
  // Each pass appends one two-byte UTF-8 character, so 3000 passes give 6000 bytes.
  for (int i = 0; i < 3000; ++i) body += "\xC3\xA9";
  auto plain = error_from_response(answer(500, body), std::nullopt);
  EXPECT_EQ(plain.message, body.substr(0, 1024));
  // A JSON error of 3000 bytes: at most 2048 bytes, never half a character.
  std::string text = "a" + body.substr(0, 2998);
  auto cut = error_from_response(answer(400, "{\"error\":\"" + text + "\"}"), std::nullopt);
  // The 'a' sits at byte 0, so every two-byte character starts at an odd offset. The one at offset
  // 2047 would end at byte 2048, past the cap, so the cut keeps bytes 0 to 2046, which is 2047
  // bytes.
  EXPECT_EQ(cut.message.size(), 2047u);
  EXPECT_EQ(cut.message, text.substr(0, 2047));
}

// The delay is a seconds count, or an HTTP date minus `now` in Unix seconds, and is clamped to 0
// through 86400. For example, 100000 gives 86400, and a date 60 seconds after `now` gives 60. A
// date with no `now` gives nothing.
TEST(RetryAfterDelay, Table) {
  const uint64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // `now` is optional because only date values need it; a nullopt `seconds` means no delay is
  // expected.
  struct Case {
    net::HeaderList headers;
    std::optional<uint64_t> now;
    std::optional<int64_t> seconds;
  };
  // Dates are strict: "UTC", a lowercase month, a missing comma and hour 24 are refused, while a
  // one-digit day and second 60 are accepted. Seconds may carry a leading '+' and surrounding
  // spaces. A negative, fractional, bare-sign or too-large integer gives nothing instead of
  // clamping. Header names match in any case. Only the first header counts, so a bad first value
  // hides a good second one.
  const Case cases[] = {
      {{{"retry-after", "100000"}}, now, 86400},
      {{{"retry-after", "0"}}, now, 0},
      {{{"retry-after", "+30"}}, now, 30},
      {{{"Retry-After", " 7 "}}, now, 7},
      {{{"retry-after", "Sun, 06 Nov 1994 08:50:37 GMT"}}, now, 60},
      {{{"retry-after", "Sun, 06 Nov 1994 08:48:37 GMT"}}, now, 0},
      {{{"retry-after", "Sun, 06 Nov 1994 08:50:37 GMT"}}, std::nullopt, std::nullopt},
      {{{"retry-after", "Sun, 06 Nov 1994 08:50:37 UTC"}}, now, std::nullopt},
      {{{"retry-after", "Sun, 06 nov 1994 08:50:37 GMT"}}, now, std::nullopt},
      {{{"retry-after", "Sun 06 Nov 1994 08:50:37 GMT"}}, now, std::nullopt},
      {{{"retry-after", "Sun, 06 Nov 1994 24:00:00 GMT"}}, now, std::nullopt},
      {{{"retry-after", "Tue, 29 Feb 2000 00:00:00 GMT"}}, 951782400 - 5, 5},
      {{{"retry-after", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 0, 86400},
      // Every year from 1970 on counts, however far: the wait is at most a day.
      {{{"retry-after", "Sat, 1 Jan 1000001 00:00:00 GMT"}}, now, 86400},
      {{{"retry-after", "Sat, 1 Jan 1000001 00:00:00 GMT"}}, 31494816403200 - 5, 5},
      {{{"retry-after", "Sat, 1 Jan 1000001 00:00:00 GMT"}}, 31494816403200, 0},
      {{{"retry-after", "Fri, 28 Jul 25252734927768524 00:00:00 GMT"}}, now, 86400},
      {{{"retry-after", "Mon, 31 Dec 18446744073709551615 23:59:60 GMT"}}, now, 86400},
      {{{"retry-after", "Mon, 31 Dec 18446744073709551615 23:59:60 GMT"}}, UINT64_MAX, 86400},
      {{{"retry-after", "Thu, 01 Jan 1970 00:00:00 GMT"}}, UINT64_MAX, 0},
      // 2^64 + 89: past the last 64-bit second, 100 s after this `now`.
      {{{"retry-after", "Sun, 9 Nov 584554051223 07:01:45 GMT"}}, UINT64_MAX - 10, 100},
      {{{"retry-after", "Mon, 07 Nov 1994 08:49:36 GMT"}}, now, 86399},
      {{{"retry-after", "Mon, 07 Nov 1994 08:49:38 GMT"}}, now, 86400},
      {{{"retry-after", "-1"}}, now, std::nullopt},
      {{{"retry-after", "2.5"}}, now, std::nullopt},
      {{{"retry-after", "+"}}, now, std::nullopt},
      {{{"retry-after", "99999999999999999999"}}, now, std::nullopt},
      {{{"retry-after", "3"}, {"Retry-After", "50"}}, now, 3},
      {{{"retry-after", "soon"}, {"retry-after", "50"}}, now, std::nullopt},
      {{}, now, std::nullopt},
  };
  // ASSERT stops at the first row whose presence differs, so the value check below runs only when
  // both sides have a delay.
  for (const auto& c : cases) {
    auto d = retry_after_delay(c.headers, c.now);
    // Rows are labelled by their first header's value, or "(none)" for the row without headers.
    const std::string label = c.headers.empty() ? "(none)" : c.headers[0].second;
    ASSERT_EQ(d.has_value(), c.seconds.has_value()) << label;
    if (d) {
      EXPECT_EQ(d->count(), *c.seconds) << label;
    }
  }
  // The answer's delay lands in the error.
  EXPECT_EQ(error_from_response(answer(429, "", {{"retry-after", "12"}}), now).retry_after, std::chrono::seconds(12));
}

// Transport failures carry no HTTP status. A response over its byte budget is a Transport failure,
// not TooLarge; TooLarge comes only from a 413 answer.
TEST(SdkErrorFromTransport, KindsAndTexts) {
  struct Case {
    net::TransportError error;
    SdkErrorKind kind;
    std::string display;
  };
  const Case cases[] = {
      {net::TransportError::cancelled(), SdkErrorKind::Cancelled, "request cancelled"},
      {net::TransportError::failed("request timed out"), SdkErrorKind::Transport, "transport failed: request timed out"},
      {net::TransportError::too_large(), SdkErrorKind::Transport, "response exceeded its byte budget"},
      {net::TransportError::unsupported("no"), SdkErrorKind::Unsupported, "transport unavailable: no"},
  };
  for (const auto& c : cases) {
    SdkError e = sdk_error_from_transport(c.error);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_FALSE(e.status);
    EXPECT_EQ(to_display_text(e), c.display);
  }
}

// The debug text names kind, status, code, message and retry_after, but never the details. The
// body's "secret" member therefore stays out of logs, while the retry-after of 5 shows as "5s".
TEST(SdkError, DebugNamesFieldsButNotDetails) {
  auto e = error_from_response(answer(409, R"({"code":"busy","error":"wait","secret":"x"})", {{"retry-after", "5"}}),
                               std::nullopt);
  EXPECT_EQ(debug_text(e),
            "SdkError { kind: Conflict, status: Some(409), code: Some(\"busy\"), message: \"wait\", retry_after: Some(5s) }");
  EXPECT_EQ(debug_text(signed_out_error()),
            "SdkError { kind: SignedOut, status: None, code: None, message: \"no valid Moltravine credential\", "
            "retry_after: None }");
}

}  // namespace
}  // namespace moltravine::platform
