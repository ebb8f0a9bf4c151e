#pragma once
// The platform API client: every request of the publishing side passes through it.
//
// A request goes through four layers, outermost first:
//   1. `retry_rate_limited` waits out HTTP 429 answers: at most six sends, each wait written to
//      standard error as "moltravine: rate limited; waiting {w}s as Retry-After asks" (w is the
//      Retry-After number of seconds, 0 -> 1, above 120 -> 120, anything else 10); after the sixth
//      429 it fails with "still rate limited after six attempts".
//   2. `send_api_request` refuses paths outside "/api/" and "/ws/" (Invalid, "request paths start
//      with /api/ or /ws/"), adds "authorization: Bearer {token}" when the token holder has one,
//      and on a 401 to a request that carried a token asks the holder once what to do.
//   3. `send_with_retries` retries 429/502/503/504 and transport failures with exponential
//      back-off, jitter and a retry budget, but only for a client with a `sleeper` and a
//      `replayable` request: a client without one sends each request once, so a command never
//      spends minutes in back-off that its user did not ask for.
//   4. `send_once`: one exchange through the transport while watching the cancellation token.
// Answers come back as they arrived, whatever their status: turning a refusal into an error is
// the caller's work (`error_from_response`). Every call blocks the calling thread until its
// result is in; the exchanges themselves run on the transport's worker threads.
//
// The access token is a secret: it goes only into the authorization header (and the upload
// socket's query), never into a message; the token cell wipes it when released.
//
// Typical use:
//   auto cell = std::make_shared<TokenCell>(token);
//   PlatformClient client = new_platform_client(https_client, cell, ClientSettings{});
//   auto answer = retry_rate_limited(client, with_header(request, "accept", "application/json"));

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "net/http.hpp"
#include "net/https.hpp"
#include "platform/error.hpp"

namespace moltravine::platform {

// The access token of a client, shared by the caller that built the client and its token
// holder; one thread uses it. Empty: requests go without authorization.
struct TokenCell {
  std::optional<std::string> token;

  TokenCell() = default;
  explicit TokenCell(std::optional<std::string> t) : token(std::move(t)) {}
  TokenCell(const TokenCell&) = delete;
  TokenCell& operator=(const TokenCell&) = delete;
  ~TokenCell();
};

// The holder's answer to a token the platform rejected with 401.
enum class RefreshOutcome : uint8_t {
  UseCurrentToken = 0,  // send once more with the holder's current token
  KeepAnswer = 1,       // hand back the 401 answer
  NoCredential = 2,     // SignedOut, "no valid Moltravine credential"
  TermsPending = 3,     // TermsRequired, "the player must accept the current terms"
  AccountChanged = 4,   // SignedOut, "the credential now belongs to another account"
};

class AccessTokenHolder {
 public:
  virtual ~AccessTokenHolder() = default;
  virtual std::optional<std::string> current_token() = 0;
  virtual RefreshOutcome refresh(std::string_view rejected, const core::CancellationToken& cancel) = 0;
};

// Holds the client's `TokenCell`. `refresh` empties the cell when it still holds the rejected
// token (or is empty) and answers NoCredential; when the token was replaced meanwhile it answers
// UseCurrentToken. Nothing fills the cell again.
class MemoryTokenHolder final : public AccessTokenHolder {
 public:
  explicit MemoryTokenHolder(std::shared_ptr<TokenCell> cell) : cell_(std::move(cell)) {}
  std::optional<std::string> current_token() override { return cell_->token; }
  RefreshOutcome refresh(std::string_view rejected, const core::CancellationToken& cancel) override;

 private:
  std::shared_ptr<TokenCell> cell_;
};

// Waits a duration; false when `cancel` was cancelled first.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual bool sleep(std::chrono::milliseconds duration, const core::CancellationToken& cancel) = 0;
};

// The current Unix time in whole seconds, or nothing when it is not known.
class UnixClock {
 public:
  virtual ~UnixClock() = default;
  virtual std::optional<uint64_t> unix_now() = 0;
};

struct ClientSettings {
  std::chrono::milliseconds base_delay{500};  // first back-off delay
  std::chrono::milliseconds max_delay{30000};  // longest back-off, and longest Retry-After honoured
  std::shared_ptr<Sleeper> sleeper;            // null: `send_with_retries` never retries
  uint32_t max_attempts = 3;
  uint32_t retry_budget_cap = 16;
  std::shared_ptr<UnixClock> clock;  // null: the system clock

  // How `retry_rate_limited` waits and where it writes its line: by default a real sleep and
  // standard error. Either can be replaced, so that a wait takes no time or a line goes elsewhere.
  std::function<void(std::chrono::seconds)> rate_limit_wait;
  std::function<void(std::string_view)> notice;
};

struct PlatformClient {
  ClientSettings settings;
  std::shared_ptr<net::HttpTransport> transport;
  std::shared_ptr<AccessTokenHolder> token_holder;
  uint32_t retry_budget = 16;           // retries still allowed, at most `retry_budget_cap`
  uint32_t jitter_state = 0x9e3779b9u;  // xorshift state spreading back-off delays
};

// The client of one identity over `https` (which becomes its transport) and the token in `cell`.
PlatformClient new_platform_client(net::HttpsClient https, std::shared_ptr<TokenCell> cell, ClientSettings settings);
// The same over any transport: one that answers from memory drives every layer without a network.
PlatformClient new_platform_client(std::shared_ptr<net::HttpTransport> transport, std::shared_ptr<TokenCell> cell,
                                   ClientSettings settings);

using ApiResult = std::expected<net::HttpResponse, SdkError>;

// One exchange; a transport failure becomes its `SdkError`, a cancelled token "request cancelled".
ApiResult send_once(PlatformClient& client, net::HttpRequest request, const core::CancellationToken& cancel);
ApiResult send_with_retries(PlatformClient& client, net::HttpRequest request, const core::CancellationToken& cancel);
ApiResult send_api_request(PlatformClient& client, net::HttpRequest request, const core::CancellationToken& cancel);
// Any answer but 429, or the pipeline's `SdkError`, or "still rate limited after six attempts".
std::expected<net::HttpResponse, ApiFailure> retry_rate_limited(PlatformClient& client, net::HttpRequest request);

// The seconds `retry_rate_limited` waits for a 429 answer with these headers.
std::chrono::seconds rate_limit_wait_seconds(const net::HeaderList& headers);

// The current Unix time from the client's clock, else the system's.
std::optional<uint64_t> client_unix_now(PlatformClient& client);

// Sets header `name` (lower-cased) to `value`, removing earlier headers of that name; the pair
// goes last.
net::HttpRequest with_header(net::HttpRequest request, std::string_view name, std::string_view value);
// Replaces every "authorization" header by "Bearer {token}"; without a token, no change.
net::HttpRequest bearer_header(net::HttpRequest request, const std::optional<std::string>& token);
net::HttpRequest clone_http_request(const net::HttpRequest& request);

// ASCII letters, digits and "-.:@_~" stay, every other byte becomes "%XX"; an empty text or one
// of full stops only is written as "%2E" per full stop (once for the empty text), so a segment
// can never be "." or "..".
std::string percent_encode_segment(std::string_view text);
// "/api/v1/me/github-games/{encoded game id}/{tail}"; the tail is used as given.
std::string game_endpoint_path(std::string_view game_id, std::string_view tail);
// "{first two characters}/{sha256}" with ".z" when compressed.
std::string remote_object_path(std::string_view sha256, bool compressed);
// True for 1 to 128 characters from A-Z, a-z, 0-9, "_" and "-": the form `--game-id` takes and
// the form a game id from the platform must have before it goes into a request path unencoded.
bool is_valid_game_id(std::string_view id);

}  // namespace moltravine::platform
