// libFuzzer target: the platform's answers to each request of the publishing side, read by the
// client code that asks, and checked against the rules those answers follow.
//
// Input: an operation byte, the client clock's time (8 bytes, big-endian; 0: unknown), then the
// answers in the order requests are sent: a 16-bit status (0: the exchange fails), headers as
// "name: value" lines (16-bit length) and a body (16-bit length). Past the input every request
// fails. For the upload socket the answers are instead the events the socket delivers: a kind
// byte (0 text, 1 binary, 2 ended with a code, 3 ended without one) and a 16-bit-length payload;
// the socket ends by itself after the last.
//
// Operations: a rate-limited request, an error answer read as an error, sign-in with a deployment
// key, the upload caps, the remote-object plan, prune and sync (objects from a small table, parts
// uploaded), the deployment wait, the hosting query, the bundle upload over HTTP and over the
// socket.
//
// Checked: rate-limit waits and the number of sends; an error's kind, message, code and
// Retry-After delay (seconds or HTTP date) against independent readings of the answer; caps
// within their bounds; tokens within their sizes; on the socket, nothing before "ready", pieces of
// at most 512 KiB sent in order and never more than 32 MiB past what was acknowledged and sent,
// "complete" once after the whole bundle, abort (then a close with 1000) only for a bundle over
// the ready limit, a result closing with 1000 "done".

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/decimal.hpp"
#include "base/format.hpp"
#include "base/utf8.hpp"
#include "core/oneshot.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hash.hpp"
#include "fuzz_support.hpp"
#include "json/json.hpp"
#include "platform/account.hpp"
#include "platform/client.hpp"
#include "platform/error.hpp"
#include "schema/internal/decimal.hpp"
#include "platform/upload.hpp"
#include "platform/upload_socket.hpp"
#include "publish/internal/deployment.hpp"
#include "publish/internal/remote_objects.hpp"

using namespace moltravine;

namespace {

class FuzzTransport final : public net::HttpTransport {
 public:
  explicit FuzzTransport(fuzz::InputSplitter& in) : in_(in) {}
  std::vector<net::HttpRequest> sent;
  std::vector<net::HttpResponse> answered;

  net::ResponseFuture https_send(net::HttpRequest request, core::CancellationToken) override {
    sent.push_back(platform::clone_http_request(request));
    auto [sender, receiver] = core::make_completion<net::HttpResult>();
    const uint16_t status = static_cast<uint16_t>(in_.byte() << 8 | in_.byte());
    const auto head = in_.text_chunk();
    const auto body = in_.chunk();
    if (status == 0 || sent.size() > 64) {
      sender.send(std::unexpected(net::TransportError::failed("no answer")));
    } else {
      net::HttpResponse answer;
      answer.status = status;
      size_t start = 0;
      while (start < head.size()) {
        size_t end = head.find('\n', start);
        if (end == std::string_view::npos) end = head.size();
        const auto line = head.substr(start, end - start);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
          answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
        }
        start = end + 1;
      }
      answer.body.assign(body.begin(), body.end());
      answered.push_back(answer);
      sender.send(std::move(answer));
    }
    return net::ResponseFuture(std::nullopt, std::move(receiver));
  }
  net::ResponseFuture https_send_streaming(net::HttpRequest request, core::CancellationToken cancel,
                                           net::BodySink) override {
    return https_send(std::move(request), std::move(cancel));
  }

 private:
  fuzz::InputSplitter& in_;
};

class FixedUnixClock final : public platform::UnixClock {
 public:
  explicit FixedUnixClock(std::optional<uint64_t> now) : now_(now) {}
  std::optional<uint64_t> unix_now() override { return now_; }

 private:
  std::optional<uint64_t> now_;
};

// ---- independent readings of an answer ----

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::string_view> first_header(const net::HeaderList& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers) {
    if (name.size() != lower_name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size(); ++i) same = same && std::tolower(static_cast<unsigned char>(name[i])) == lower_name[i];
    if (same) return value;
  }
  return std::nullopt;
}

std::optional<uint64_t> decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Leading zeros do not count towards the 64 bits: 35 zeros are 0.
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT64_MAX) return std::nullopt;
  }
  return static_cast<uint64_t>(v);
}

// In 128 bits, where every 64-bit year's count fits.
__int128 days_from_civil(__int128 y, unsigned m, unsigned d) {
  y -= m <= 2;
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::chrono::seconds> model_retry_after(const net::HeaderList& headers, std::optional<uint64_t> now) {
  auto header = first_header(headers, "retry-after");
  if (!header) return std::nullopt;
  const std::string value = trim(*header);
  if (auto n = decimal(value)) return std::chrono::seconds(std::min<uint64_t>(*n, 86400));
  if (!now) return std::nullopt;
  std::vector<std::string> parts;
  std::string current;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(current);
  if (parts.size() != 6 || parts[0].back() != ',' || parts[5] != "GMT") return std::nullopt;
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = decimal(parts[1]);
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), parts[2]);
  const auto year = decimal(parts[3]);
  if (!day || *day < 1 || *day > 31 || month == std::end(kMonths) || !year || *year < 1970) {
    return std::nullopt;
  }
  const std::string& t = parts[4];
  const auto c1 = t.find(':');
  const auto c2 = c1 == std::string::npos ? std::string::npos : t.find(':', c1 + 1);
  if (c2 == std::string::npos) return std::nullopt;
  const auto h = decimal(t.substr(0, c1));
  const auto mi = decimal(t.substr(c1 + 1, c2 - c1 - 1));
  const auto s = decimal(t.substr(c2 + 1));
  if (!h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const __int128 when = days_from_civil(*year, static_cast<unsigned>(month - std::begin(kMonths) + 1),
                                        static_cast<unsigned>(*day)) * 86400 +
                        *h * 3600 + *mi * 60 + *s;
  if (when <= *now) return std::chrono::seconds(0);
  return std::chrono::seconds(static_cast<int64_t>(std::min<__int128>(when - *now, 86400)));
}

platform::SdkErrorKind model_kind(uint16_t status, const std::optional<std::string>& code) {
  using K = platform::SdkErrorKind;
  switch (status) {
    case 400: case 422: return K::Invalid;
    case 401: return K::Unauthorized;
    case 403: return code == "terms_acceptance_required" ? K::TermsRequired : K::Forbidden;
    case 404: case 410: return K::NotFound;
    case 409: return K::Conflict;
    case 412: return K::PreconditionFailed;
    case 413: return K::TooLarge;
    case 429: return K::RateLimited;
    case 507: return K::QuotaExceeded;
    case 502: case 503: case 504: return K::Unavailable;
    default: return K::Server;
  }
}

void check_error_reading(const net::HttpResponse& answer, std::optional<uint64_t> now) {
  const platform::SdkError e = platform::error_from_response(answer, now);
  FUZZ_CHECK(e.status == answer.status);
  FUZZ_CHECK(e.message.size() <= 2048);
  FUZZ_CHECK(e.retry_after == model_retry_after(answer.headers, now));
  std::optional<json::JsonValue> parsed;
  if (base::is_utf8(std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()))) {
    auto p = json::parse_json_bytes(answer.body, platform::api_json_limits());
    if (p) parsed = std::move(*p);
  }
  const json::JsonValue* object = parsed && parsed->is_object() ? &*parsed : nullptr;
  FUZZ_CHECK(e.details.has_value() == (object != nullptr));
  std::optional<std::string> code;
  if (object) {
    const auto* c = object->get("code");
    const auto* err = object->get("error");
    if (c && c->is_string()) {
      code = c->as_string();
    } else if (err && err->is_string() && !err->as_string().empty() && err->as_string().size() <= 64 &&
               std::all_of(err->as_string().begin(), err->as_string().end(),
                           [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; })) {
      code = err->as_string();
    }
  }
  FUZZ_CHECK(e.code == code);
  FUZZ_CHECK(e.kind == model_kind(answer.status, code));
  if (object) {
    for (const char* key : {"error", "message", "title"}) {
      const auto* m = object->get(key);
      if (m && m->is_string()) {
        const std::string& text = m->as_string();
        FUZZ_CHECK(text.starts_with(e.message) && (text.size() <= 2048 ? e.message == text : e.message.size() > 2044));
        return;
      }
    }
  }
  if (!parsed && !trim(std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size())).empty()) {
    FUZZ_CHECK(!e.message.empty());
    return;
  }
  FUZZ_CHECK(e.message == "HTTP " + std::to_string(answer.status));
}

uint64_t model_rate_limit_wait(const net::HeaderList& headers) {
  auto header = first_header(headers, "retry-after");
  if (!header) return 10;
  auto n = decimal(trim(*header));
  if (!n) return 10;
  return *n == 0 ? 1 : std::min<uint64_t>(*n, 120);
}

// ---- the upload socket ----

// An acknowledged count read by its exact decimal value: ignored when negative or fractional,
// else a count, which may lie beyond 64 bits.
struct ModelAck {
  bool ignored = false;
  bool beyond = false;
  uint64_t value = 0;
};
ModelAck model_ack(const std::string& text) {
  const auto d = schema::parse_decimal(text);
  if (!d) {
    // Only an exponent past 64 bits goes unread: a huge one makes a vast whole number (or zero),
    // a tiny one a fraction.
    const size_t e = text.find_first_of("eE");
    const bool zero = text.find_first_of("123456789") >= e;
    if (zero) return {};
    if (text[0] == '-' || text[e + 1] == '-') return {.ignored = true};
    return {.beyond = true};
  }
  if (d->is_zero()) return {};
  if (d->negative || !d->is_integral()) return {.ignored = true};
  if (static_cast<int64_t>(d->digits.size()) + d->exponent > 20) return {.beyond = true};
  unsigned __int128 v = 0;
  for (uint8_t digit : d->digits) v = v * 10 + digit;
  for (int64_t i = 0; i < d->exponent; ++i) v *= 10;
  if (v > UINT64_MAX) return {.beyond = true};
  return {.value = static_cast<uint64_t>(v)};
}

class FuzzChannel final : public platform::UploadChannel {
 public:
  FuzzChannel(fuzz::InputSplitter& in, uint64_t size) : in_(in), size_(size) {}

  std::expected<void, net::TransportError> send(net::SocketMessage message) override {
    FUZZ_CHECK(!closed_);
    if (message.kind == net::SocketMessage::Kind::Binary) {
      FUZZ_CHECK(ready_ && !complete_ && !aborted_);
      FUZZ_CHECK(!message.data.empty() && message.data.size() <= platform::kSocketPieceBytes);
      // Pieces go in order: each one holds the bundle's bytes from where the last one ended.
      FUZZ_CHECK(message.data.front() == static_cast<uint8_t>(sent_ * 7 + 1));
      sent_ += message.data.size();
      FUZZ_CHECK(sent_ <= size_);
      // Never more than the window beyond what was acknowledged of what was actually sent.
      FUZZ_CHECK(sent_ <= std::min(acked_, sent_before_turn_) + platform::kSocketWindowBytes);
      return {};
    }
    const std::string text(message.data.begin(), message.data.end());
    if (text == R"({"type":"complete"})") {
      FUZZ_CHECK(ready_ && !complete_ && sent_ == size_);
      complete_ = true;
    } else {
      FUZZ_CHECK(text == R"({"type":"abort"})" && ready_ && limit_ && size_ > *limit_);
      aborted_ = true;
    }
    return {};
  }

  std::vector<net::SocketEvent> receive(size_t max_count) override {
    std::vector<net::SocketEvent> events;
    sent_before_turn_ = sent_;
    const size_t count = 1 + in_.byte() % 4;
    while (events.size() < std::min(count, max_count)) {
      if (ended_) break;
      const uint8_t kind = in_.byte();
      const auto payload = in_.chunk();
      net::SocketEvent event;
      if (kind % 4 >= 2 || (kind == 0 && payload.empty())) {
        event.kind = net::SocketEvent::Kind::Ended;
        if (kind % 4 == 2) event.code = static_cast<uint16_t>(payload.empty() ? 1006 : payload[0] << 8 | payload.size());
        event.reason = "ended";
        ended_ = true;
        finished_ = true;
      } else {
        event.binary = kind % 4 == 1;
        event.data.assign(payload.begin(), payload.end());
        note(event);
      }
      events.push_back(std::move(event));
    }
    return events;
  }

  void close(uint16_t code, std::span<const uint8_t> reason) override {
    // 1000 "done" after a result; 1000 without a reason after the abort.
    const std::string text(reason.begin(), reason.end());
    FUZZ_CHECK(code == 1000 && ((text == "done" && result_) || (text.empty() && aborted_)));
    closed_ = true;
  }

  bool result_seen() const { return result_; }

 private:
  // Follows the events as the upload reads them. Once one of them ends the upload (an error, a
  // result, a refusing ready, an acknowledgement past what was sent, the end), the rest of its turn
  // is never read, so a result among them is no result.
  void note(const net::SocketEvent& event) {
    if (finished_ || event.binary) return;
    auto message = json::parse_json_bytes(event.data, json::default_json_limits());
    if (!message || !message->is_object()) return;
    const auto* type = message->get("type");
    if (!type || !type->is_string()) return;
    auto count = [&](const char* key) -> std::optional<uint64_t> {
      const auto* v = message->get(key);
      const std::string* text = v ? v->if_number_text() : nullptr;
      return text ? base::number_text_to_u64(*text) : std::nullopt;
    };
    if (type->as_string() == "ready") {
      ready_ = true;
      if (auto l = count("limitBytes")) {
        limit_ = *l;
        finished_ = size_ > *l;
      }
    } else if (type->as_string() == "ack") {
      const auto* received = message->get("bytesReceived");
      const std::string* text = received ? received->if_number_text() : nullptr;
      const ModelAck a = text ? model_ack(*text) : ModelAck{.ignored = true};
      if (a.beyond) {
        finished_ = true;
      } else if (!a.ignored) {
        acked_ = a.value;
        finished_ = a.value > sent_;
      }
    } else if (type->as_string() == "error") {
      finished_ = true;
    } else if (type->as_string() == "result") {
      result_ = true;
      finished_ = true;
    }
  }

  fuzz::InputSplitter& in_;
  uint64_t size_;
  uint64_t sent_ = 0, acked_ = 0, sent_before_turn_ = 0;
  std::optional<uint64_t> limit_;
  bool ready_ = false, complete_ = false, aborted_ = false, closed_ = false, result_ = false, ended_ = false,
       finished_ = false;
};

const std::vector<uint8_t>& bundle_bytes() {
  // Each byte tells where it stands, so a piece out of order shows.
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(40u << 20);
    for (size_t i = 0; i < 256; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t done = 256; done < b.size(); done *= 2) std::memcpy(b.data() + done, b.data(), std::min(done, b.size() - done));
    return b;
  }();
  return bytes;
}

// The remote objects the sync can read: "hello" and "remote object", uncompressed.
struct TableObject {
  std::string sha256;
  std::string content;
};
const std::vector<TableObject>& object_table() {
  static const std::vector<TableObject> table = [] {
    std::vector<TableObject> t;
    for (std::string content : {"hello", "remote object"}) {
      auto s = crypto::sha256_new();
      (void)crypto::sha256_update(s, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
      const auto d = crypto::sha256_finalize(s);
      t.push_back({base::hex_lower(d), content});
    }
    return t;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint8_t operation = in.byte() % 12;
  uint64_t now_value = 0;
  for (int i = 0; i < 8; ++i) now_value = now_value << 8 | in.byte();
  const std::optional<uint64_t> now = now_value ? std::optional(now_value) : std::nullopt;

  if (operation == 11) {
    const uint64_t bundle_size = (uint64_t{in.byte()} << 16 | uint64_t{in.byte()} << 8 | in.byte()) % (40u << 20);
    FuzzChannel channel(in, bundle_size);
    platform::UploadSocketSettings settings;
    settings.idle_sleep = std::chrono::milliseconds(0);
    const std::span<const uint8_t> bundle(bundle_bytes().data(), bundle_size);
    auto result = platform::run_upload_socket(channel, bundle, settings);
    FUZZ_CHECK(result.has_value() == channel.result_seen());
    if (!result) FUZZ_CHECK(!to_display_text(result.error()).empty());
    return 0;
  }

  auto transport = std::make_shared<FuzzTransport>(in);
  auto cell = std::make_shared<platform::TokenCell>(std::optional<std::string>("token"));
  std::vector<std::chrono::seconds> waits;
  std::vector<std::string> lines;
  platform::ClientSettings settings;
  settings.clock = std::make_shared<FixedUnixClock>(now);
  settings.rate_limit_wait = [&](std::chrono::seconds s) { waits.push_back(s); };
  settings.notice = [&](std::string_view line) { lines.emplace_back(line); };
  platform::PlatformClient client = platform::new_platform_client(transport, cell, std::move(settings));
  const auto cancel = core::new_cancellation_token();
  const publish::LineSink out = [&](std::string_view line) { lines.emplace_back(line); };
  const std::string game = "game-1";
  static const std::string kIndex =
      R"({"files":{"a.txt":{"sha256":")" + object_table()[0].sha256 + R"(","size":5},"b.bin":{"sha256":")" +
      object_table()[1].sha256 + R"(","size":13}}})";
  const std::span<const uint8_t> index(reinterpret_cast<const uint8_t*>(kIndex.data()), kIndex.size());

  switch (operation) {
    case 0: {
      net::HttpRequest request;
      request.method = net::HttpMethod::Get;
      request.path = "/api/v1/me";
      auto answer = platform::retry_rate_limited(client, std::move(request));
      size_t rate_limited = 0;
      for (const auto& a : transport->answered) rate_limited += a.status == 429;
      FUZZ_CHECK(transport->sent.size() <= 6);
      FUZZ_CHECK(waits.size() == rate_limited);
      for (size_t i = 0; i < waits.size(); ++i) {
        FUZZ_CHECK(static_cast<uint64_t>(waits[i].count()) == model_rate_limit_wait(transport->answered[i].headers));
      }
      if (answer) FUZZ_CHECK(answer->status != 429);
      if (rate_limited == 6) FUZZ_CHECK(!answer && to_display_text(answer.error()) == "still rate limited after six attempts");
      break;
    }
    case 1: {
      net::HttpRequest request;
      request.method = net::HttpMethod::Get;
      request.path = "/api/v1/me";
      auto answer = platform::send_once(client, std::move(request), cancel);
      if (answer) check_error_reading(*answer, now);
      break;
    }
    case 2: {
      const platform::DeploymentKey key("a2V5", crypto::ed25519_signing_key_from_seed(crypto::Ed25519Bytes{9}));
      auto session = platform::sign_in_with_key(client, key, cancel);
      if (session && *session) {
        FUZZ_CHECK(!(*session)->access_token.empty() && (*session)->access_token.size() <= 16384);
        FUZZ_CHECK(!(*session)->refresh_token.empty() && (*session)->refresh_token.size() <= 16384);
      }
      if (!session) FUZZ_CHECK(!to_display_text(session.error()).empty());
      for (const auto& r : transport->sent) FUZZ_CHECK(r.path.starts_with("/api/v1/auth/public-key/"));
      break;
    }
    case 3: {
      auto caps = platform::fetch_upload_caps(client, game);
      if (caps) {
        FUZZ_CHECK(caps->max_bytes || caps->max_paths);
        if (caps->max_bytes) FUZZ_CHECK(*caps->max_bytes >= 1 && *caps->max_bytes <= 512ull << 20);
        if (caps->max_paths) FUZZ_CHECK(*caps->max_paths >= 1 && *caps->max_paths <= 65536);
      }
      break;
    }
    case 4: {
      auto plan = publish::plan_remote_objects(client, game, index, cancel);
      if (plan) {
        uint64_t needed = 0;
        for (const auto& m : plan->missing) {
          FUZZ_CHECK(m.sha256.size() == 64);
          needed += m.stored;
        }
        FUZZ_CHECK(needed == plan->needed_bytes);
      }
      break;
    }
    case 5: (void)publish::prune_remote_objects(client, game, index, cancel); break;
    case 6: {
      const publish::RemoteObjectSource source =
          [](const platform::MissingObject& object) -> std::expected<std::vector<uint8_t>, std::string> {
        for (const auto& t : object_table()) {
          if (t.sha256 == object.sha256) return std::vector<uint8_t>(t.content.begin(), t.content.end());
        }
        return std::unexpected(std::string("no such object"));
      };
      auto synced = publish::sync_remote_objects(client, game, index, source, out);
      if (synced) FUZZ_CHECK(synced->is_object() && synced->get("listed") && synced->get("sent"));
      break;
    }
    case 7: {
      publish::DeploymentTiming timing;
      timing.early_interval = timing.late_interval = std::chrono::milliseconds(0);
      (void)publish::wait_for_deployment(client, game, std::chrono::seconds(0), out, timing);
      break;
    }
    case 8: (void)publish::query_hosting(client, game, out); break;
    case 9: {
      const std::vector<uint8_t> bundle(100, 1);
      platform::UploadTarget target{platform::UploadTarget::Existing{game}};
      auto answer = platform::upload_bundle_http(client, target, std::span<const uint8_t>(bundle), in.byte() % 2);
      if (!answer) FUZZ_CHECK(!to_display_text(answer.error()).empty());
      break;
    }
    case 10: {
      (void)publish::fetch_latest_crash(client, game);
      break;
    }
  }
  return 0;
}
