// The platform API client against the platform double: sign-in checked by node:crypto, bundles
// over HTTPS and the upload socket, remote objects in parts, and every refusal the double can
// be told to give.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/format.hpp"
#include "crypto/hash.hpp"
#include "platform/account.hpp"
#include "platform/client.hpp"
#include "platform/upload.hpp"
#include "net/trust_store.hpp"
#include "platform/upload_socket.hpp"
#include "support/platform_double.hpp"

namespace moltravine::platform {
namespace {

using moltravine::net::add_pem_roots;
using moltravine::net::HttpRequest;
using moltravine::net::HttpsClient;
using moltravine::net::parse_https_origin;
using moltravine::test::member_text;
using moltravine::test::PlatformDouble;

// Sets an environment variable for one test and restores it after.
class EnvVar {
 public:
  // The constructor saves any earlier value before changing it, so that the destructor can tell a
  // variable that was absent from one that was set. A nullopt value unsets the variable for the
  // test, while an empty string sets it to empty.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  // EnvVar objects in one scope are destroyed in reverse order of construction. Two EnvVars on the
  // same name therefore restore the value that was there before either of them.
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. Every caller here passes a
  // string literal.
  const char* name_;
  // Empty when the variable was not set at construction, which makes the destructor unset it
  // again.
  std::optional<std::string> old_;
};

// The HTTPS client as publishing builds it: the origin from MOLTRAVINE_API_BASE, the roots from
// MOLTRAVINE_CA_FILE.
HttpsClient client_from_env() {
  // Both variables are read at call time, so this only works while a Session (or other EnvVars)
  // has pointed them at the double. EXPECT_* is used because ASSERT_* can only appear in functions
  // that return void.
  auto trust = add_pem_roots(moltravine::test::read_file(std::getenv("MOLTRAVINE_CA_FILE")));
  EXPECT_TRUE(trust);
  auto client = parse_https_origin(std::getenv("MOLTRAVINE_API_BASE"), std::move(*trust));
  EXPECT_TRUE(client);
  return std::move(*client);
}

// Points the two environment variables at the double for the Session's lifetime. Rate-limit waits
// are recorded in waits instead of being slept, so tests stay fast and can check each wait in
// seconds. base and ca are declared first and so are set before any client_with call reads them.
struct Session {
  explicit Session(const PlatformDouble& platform)
      : base("MOLTRAVINE_API_BASE", platform.origin()), ca("MOLTRAVINE_CA_FILE", platform.ca_file().string()) {}
  EnvVar base, ca;
  std::vector<std::chrono::seconds> waits;
  // Each call builds a fresh HTTPS client from the environment and a new TokenCell holding the
  // given token. The wait callback captures this, so the Session must outlive the returned
  // client's use. Notices are discarded.
  PlatformClient client_with(std::optional<std::string> token) {
    ClientSettings settings;
    settings.rate_limit_wait = [this](std::chrono::seconds s) { waits.push_back(s); };
    settings.notice = [](std::string_view) {};
    return new_platform_client(client_from_env(), std::make_shared<TokenCell>(std::move(token)), std::move(settings));
  }
};

// Both members are base64 text, one output line each from the Python peer.
struct KeyPair {
  std::string seed, public_key;
};

// A key pair made by python3 `cryptography`, base64 seed and public key.
KeyPair python_key_pair() {
  // The peer prints the raw seed and then the raw public key, each base64-encoded on its own line.
  // A nonzero status fails the test.
  auto r = moltravine::test::run_peer(
      std::string(moltravine::test::python()) +
      " -c 'import base64\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "k = Ed25519PrivateKey.generate()\n"
      "print(base64.b64encode(k.private_bytes(s.Encoding.Raw, s.PrivateFormat.Raw, s.NoEncryption())).decode())\n"
      "print(base64.b64encode(k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)).decode())'");
  EXPECT_EQ(r.status, 0);
  KeyPair k;
  // The output is split on newlines. For "AAA\nBBB\n", nl is 3, the seed is "AAA", and the key is
  // substr(4, 7 - 3 - 1 = 3), giving "BBB" without its trailing newline.
  auto nl = r.output.find('\n');
  k.seed = r.output.substr(0, nl);
  k.public_key = r.output.substr(nl + 1, r.output.find('\n', nl + 1) - nl - 1);
  return k;
}

// Seeded, so the same seed always yields the same bytes and a failure repeats. Each byte is the
// low 8 bits of one 32-bit mt19937 output.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Lower-case hex is the form compared against the digests the double reports and logs.
std::string sha256_hex(std::span<const uint8_t> bytes) { return base::hex_lower(*crypto::sha256_digest(bytes)); }

// The outcome of signing in with the environment's credential: "session", or the message.
std::string sign_in_from_env(Session& s, std::string* access_token = nullptr) {
  // A credential error becomes the outcome text itself. The refusal cases that expect zero HTTP
  // requests depend on the failure arising here, before any request.
  auto credential = credential_from_env();
  if (!credential) return credential.error();
  // Only a DeploymentKey goes on to sign in. Any other kind of credential reports "not a key".
  auto* key = std::get_if<DeploymentKey>(&*credential);
  if (!key) return "not a key";
  // The client starts with an empty token, because signing in is what obtains one.
  PlatformClient client = s.client_with("");
  auto session = sign_in_with_key(client, *key, core::new_cancellation_token());
  // sign_in_with_key returns an optional session inside its result. An error is shown as display
  // text, and an empty optional means the platform did not know the key.
  if (!session) return to_display_text(session.error());
  if (!*session) return std::string(kUnknownKeyMessage);
  if (access_token) *access_token = (*session)->access_token;
  return "session";
}

TEST(PlatformDouble, SignInWithAPythonKeyPair) {
  const KeyPair key = python_key_pair();
  // The limits object in the scenario is what the limits endpoint returns later, so it can be
  // compared byte for byte at the end.
  PlatformDouble platform(R"({"keys":[")" + key.public_key + R"("],"games":["game-1"],"limits":{"maxBytes":5}})");
  ASSERT_TRUE(platform.ready());
  Session s(platform);
  // The access token is unset so the key pair is chosen. The private key carries a trailing
  // newline, which the credential reader must accept for sign-in to succeed.
  EnvVar token("MOLTRAVINE_ACCESS_TOKEN", std::nullopt), pub("MOLTRAVINE_PUBLIC_KEY", key.public_key),
      priv("MOLTRAVINE_PRIVATE_KEY", key.seed + "\n");
  std::string access;
  ASSERT_EQ(sign_in_from_env(s, &access), "session");
  // The double checked the signature itself, over a nonce that holds a "+".
  auto signatures = platform.log_of("signature");
  ASSERT_EQ(signatures.size(), 1u);
  EXPECT_TRUE(signatures[0].get("good")->as_bool());
  EXPECT_NE(member_text(signatures[0], "signed").find("\\u002B"), std::string::npos);
  // The token it handed out opens the account's API.
  PlatformClient client = s.client_with(access);
  HttpRequest limits;
  limits.path = game_endpoint_path("game-1", "limits");
  auto answer = retry_rate_limited(client, limits);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The byte list spells the JSON text {"maxBytes":5}. Both sides are parsed so the comparison is
  // on values, not layout.
  EXPECT_EQ(parse_answer_body(answer->body), parse_answer_body(std::vector<uint8_t>{'{', '"', 'm', 'a', 'x', 'B', 'y', 't', 'e', 's', '"', ':', '5', '}'}));
}

// Each case sets a scenario and credentials and expects an outcome text plus the number of HTTP
// requests made. With a negative challengeTtlSeconds the challenge is already expired when issued,
// so the second request is refused with 401. The 429 case expects one request: sign-in gives up on
// the rate-limited challenge rather than retrying.
TEST(PlatformDouble, SignInRefusals) {
  const KeyPair key = python_key_pair();
  const KeyPair other = python_key_pair();
  struct Case {
    std::string name, scenario;
    std::optional<std::string> public_key, private_key;
    std::string outcome;
    size_t requests;
  };
  const std::string registered = R"({"keys":[")" + key.public_key + R"("]})";
  const Case cases[] = {
      {"wrong public half", registered, other.public_key, key.seed,
       "MOLTRAVINE_PUBLIC_KEY is not the public half of MOLTRAVINE_PRIVATE_KEY", 0},
      {"missing variable", registered, std::nullopt, key.seed,
       "publishing needs a developer credential: set MOLTRAVINE_ACCESS_TOKEN, or MOLTRAVINE_PUBLIC_KEY and "
       "MOLTRAVINE_PRIVATE_KEY for a deployment key (see the platform's CI/CD upload tutorial)",
       0},
      {"expired challenge", R"({"keys":[")" + key.public_key + R"("],"challengeTtlSeconds":-60})", key.public_key,
       key.seed, "Challenge expired. (401)", 2},
      {"unknown key", R"({"keys":[]})", key.public_key, key.seed, std::string(kUnknownKeyMessage), 2},
      {"challenge rate limited",
       R"({"overrides":[{"path":"/api/v1/auth/public-key/challenge","status":429,"headers":{"retry-after":"30"},"body":{"error":"slow down"}}]})",
       key.public_key, key.seed, "slow down (429)", 1},
  };
  // One double serves every case. The per-case request counts (0, 0, 2, 2, 1) show that
  // set_scenario starts a fresh log.
  PlatformDouble platform("{}");
  ASSERT_TRUE(platform.ready());
  for (const auto& c : cases) {
    platform.set_scenario(c.scenario);
    Session s(platform);
    // The token is set to empty rather than unset. The "missing variable" case shows that an empty
    // token counts as no token.
    EnvVar token("MOLTRAVINE_ACCESS_TOKEN", ""), pub("MOLTRAVINE_PUBLIC_KEY", c.public_key),
        priv("MOLTRAVINE_PRIVATE_KEY", c.private_key);
    EXPECT_EQ(sign_in_from_env(s), c.outcome) << c.name;
    EXPECT_EQ(platform.log_of("http").size(), c.requests) << c.name;
  }
}

TEST(PlatformDouble, BundleOverHttpsAndSocketArriveIdentical) {
  PlatformDouble platform(R"({"tokens":["tok"],"games":["game-1"],"socket":{"ackBytes":4194304}})");
  ASSERT_TRUE(platform.ready());
  Session s(platform);
  // 40u << 20 is 41,943,040 bytes (40 MiB). At ackBytes of 4,194,304 (4 MiB), the double should
  // send 40 / 4 = 10 acknowledgements.
  const std::vector<uint8_t> bundle = random_bytes(40u << 20, 7);
  const std::string digest = sha256_hex(bundle);

  PlatformClient client = s.client_with("tok");
  // false asks for a plain upload. The merge test shows that true adds mode=merge.
  auto http = upload_bundle_http(client, {UploadTarget::Existing{"game-1"}}, bundle, false);
  ASSERT_TRUE(http) << to_display_text(http.error());
  EXPECT_EQ(member_text(*http, "bundleSha256"), digest);

  UploadSocketSettings settings;
  // The socket path takes its own HTTPS client and the raw token rather than the PlatformClient,
  // so its traffic is logged under "socket", not "http".
  auto socket = upload_bundle_socket(client_from_env(), "tok", {UploadTarget::Existing{"game-1"}}, bundle, false, settings);
  ASSERT_TRUE(socket) << to_display_text(socket.error());
  EXPECT_EQ(member_text(*socket, "bundleSha256"), digest);
  EXPECT_EQ(member_text(*socket, "type"), "result");

  // Only the HTTPS upload appears in the HTTP log. The double's digest of the received body must
  // equal the local one.
  auto http_log = platform.log_of("http");
  ASSERT_EQ(http_log.size(), 1u);
  EXPECT_EQ(member_text(http_log[0], "bodySha256"), digest);
  EXPECT_EQ(member_text(http_log[0], "path"), "/api/v1/me/github-games/game-1/bundle");
  EXPECT_EQ(member_text(*http_log[0].get("headers"), "content-type"), "application/gzip");
  EXPECT_EQ(member_text(*http_log[0].get("headers"), "authorization"), "Bearer tok");

  // The close frame leaves the client's worker after the upload returned.
  auto socket_log = platform.log_of("socket");
  // Polls for at most 300 × 10 ms = 3 s until the last socket event is the close.
  for (int i = 0; i < 300 && member_text(socket_log.back(), "event") != "close"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    socket_log = platform.log_of("socket");
  }
  std::vector<std::string> events;
  uint64_t acks = 0;
  // Acknowledgements are only counted. Every other event must appear exactly once, in the order
  // upgrade, complete, close.
  for (const auto& line : socket_log) {
    const std::string event = member_text(line, "event");
    if (event == "ack") ++acks;
    else events.push_back(event);
    if (event == "upgrade") {
      // The socket carries the token in the query string, not in a header.
      EXPECT_EQ(member_text(line, "path"), "/ws/v1/game-upload?gameId=game-1&access_token=tok");
    }
    if (event == "complete") {
      EXPECT_EQ(member_text(line, "sha256"), digest);
    }
    if (event == "close") {
      // 1000 is the WebSocket normal-closure code.
      EXPECT_EQ(member_text(line, "code"), "1000");
      EXPECT_EQ(member_text(line, "reason"), "done");
    }
  }
  // The double acknowledged every 4 MiB; the client went on past 32 MiB only after acknowledgements.
  EXPECT_EQ(acks, 10u);
  EXPECT_EQ(events, (std::vector<std::string>{"upgrade", "complete", "close"}));
}

// The token "t+k" checks encoding. On HTTPS it travels in a header and needs none, while in the
// socket query it must appear as t%2Bk.
TEST(PlatformDouble, NewGameAndMergePaths) {
  PlatformDouble platform(R"({"tokens":["t+k"],"games":["game-1"]})");
  ASSERT_TRUE(platform.ready());
  Session s(platform);
  PlatformClient client = s.client_with("t+k");
  const std::vector<uint8_t> bundle = random_bytes(1000, 3);
  // A New target with a name posts to upload?displayName=..., with the space encoded as %20.
  auto created = upload_bundle_http(client, {UploadTarget::New{"My Game"}}, bundle, false);
  ASSERT_TRUE(created);
  EXPECT_EQ(member_text(*created->get("game"), "displayName"), "My Game");
  auto merged = upload_bundle_http(client, {UploadTarget::Existing{"game-1"}}, bundle, true);
  ASSERT_TRUE(merged);
  EXPECT_EQ(member_text(*merged, "mode"), "merge");
  // A New target with no name sends neither gameId nor displayName, only the token and mode=merge.
  auto socket = upload_bundle_socket(client_from_env(), "t+k", {UploadTarget::New{std::nullopt}}, bundle, true);
  ASSERT_TRUE(socket) << to_display_text(socket.error());
  EXPECT_EQ(member_text(*socket, "mode"), "merge");
  auto http_log = platform.log_of("http");
  // Two entries, because the socket upload is logged separately.
  ASSERT_EQ(http_log.size(), 2u);
  EXPECT_EQ(member_text(http_log[0], "path"), "/api/v1/me/github-games/upload?displayName=My%20Game");
  EXPECT_EQ(member_text(http_log[1], "path"), "/api/v1/me/github-games/game-1/bundle?mode=merge");
  EXPECT_EQ(member_text(platform.log_of("socket").at(0), "path"), "/ws/v1/game-upload?access_token=t%2Bk&mode=merge");
}

TEST(PlatformDouble, SilentSocketEndsWithinItsTime) {
  // In silent mode the double never answers after the data, so the upload can only end through
  // quiet_limit.
  PlatformDouble platform(R"({"tokens":["tok"],"games":["game-1"],"socket":{"mode":"silent"}})");
  ASSERT_TRUE(platform.ready());
  Session s(platform);
  const std::vector<uint8_t> bundle = random_bytes(3000, 5);
  UploadSocketSettings settings;
  settings.quiet_limit = std::chrono::milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  auto r = upload_bundle_socket(client_from_env(), "tok", {UploadTarget::Existing{"game-1"}}, bundle, false, settings);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // socket_only_message is given the bundle size so it can report 3000 of 3000 bytes sent.
  EXPECT_EQ(socket_only_message(bundle.size(), std::move(r.error())),
            "the upload socket went quiet for three minutes (ready heard; sent 3000 of 3000 bytes, 0 acknowledged, "
            "complete sent)");
  // The upload must have waited out the 1.5 s limit but ended well before 10 s.
  EXPECT_GE(took, settings.quiet_limit);
  EXPECT_LT(took, std::chrono::seconds(10));
}

// A 700-byte object is sent in 300-byte parts, and each case checks the Content-Range of every PUT
// and the progress reported after each part.
TEST(PlatformDouble, RemoteObjectInThreePartsAndAfterAConflict) {
  const std::vector<uint8_t> object = random_bytes(700, 11);
  const std::string sha = sha256_hex(object);
  struct Case {
    std::string remote;
    std::vector<std::string> ranges;
    std::vector<uint64_t> acknowledged;
  };
  // Without a conflict, the ranges are 0-299, 300-599 and 600-699, and progress reaches 300, 600
  // and 700.
  const Case cases[] = {
      {"{}", {"bytes 0-299/700", "bytes 300-599/700", "bytes 600-699/700"}, {300, 600, 700}},
      // The double answers the second part with 409 and keeps only 150 bytes: the client resends from there.
      {R"({"conflictOnPut":{"put":2,"keep":150}})",
       {"bytes 0-299/700", "bytes 300-599/700", "bytes 150-449/700", "bytes 450-699/700"},
       {300, 450, 700}},
  };
  for (const auto& c : cases) {
    // A new double per case, so each log holds exactly one stored object.
    PlatformDouble platform(R"({"tokens":["tok"],"games":["game-1"],"remote":)" + c.remote + "}");
    ASSERT_TRUE(platform.ready());
    Session s(platform);
    PlatformClient client = s.client_with("tok");
    std::vector<uint64_t> acknowledged;
    auto r = upload_remote_object(client, "game-1", {sha, 700, 700, false}, object, 300, core::new_cancellation_token(),
                                  [&](uint64_t n) { acknowledged.push_back(n); });
    ASSERT_TRUE(r) << to_display_text(r.error());
    std::vector<std::string> ranges;
    for (const auto& line : platform.log_of("http")) {
      EXPECT_EQ(member_text(line, "path"), "/api/v1/me/github-games/game-1/remote-objects/" + sha);
      ranges.push_back(member_text(*line.get("headers"), "content-range"));
    }
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(acknowledged, c.acknowledged);
    auto stored = platform.log_of("object");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(member_text(stored[0], "sha256"), sha);
  }
}

enum class Operation { HttpUpload, SocketUpload, ReadLogs };

// "ok", or the message the user would read.
std::string run_operation(Operation op, Session& s, const std::vector<uint8_t>& bundle) {
  PlatformClient client = s.client_with("tok");
  switch (op) {
    case Operation::HttpUpload: {
      auto r = upload_bundle_http(client, {UploadTarget::Existing{"game-1"}}, bundle, false);
      return r ? "ok" : to_display_text(r.error());
    }
    case Operation::SocketUpload: {
      auto r = upload_bundle_socket(client_from_env(), "tok", {UploadTarget::Existing{"game-1"}}, bundle, false,
                                    {std::chrono::milliseconds(1000), std::chrono::milliseconds(20)});
      return r ? "ok" : socket_only_message(bundle.size(), std::move(r.error()));
    }
    case Operation::ReadLogs: {
      HttpRequest request;
      request.path = game_endpoint_path("game-1", "container/logs?tail=200");
      // Marking the request replayable lets retry_rate_limited send it again after a 429.
      request.replayable = true;
      auto r = retry_rate_limited(client, request);
      if (!r) return to_display_text(r.error());
      // Any non-2xx answer becomes an SdkError. Its kind name prefixes the message, as in "Server:
      // boom (500 internal)".
      if (r->status < 200 || r->status > 299) {
        SdkError e = error_from_response(*r, client_unix_now(client));
        return std::string(sdk_error_kind_name(e.kind)) + ": " + to_display_text(e);
      }
      return "ok";
    }
  }
  // Reached only if op holds a value outside the three enumerators.
  return "?";
}

TEST(PlatformDouble, ErrorScenarios) {
  const std::string advice =
      ": serve large files from the game's own hosts as remote files (engine.remote.files= in moltravine.txt), or ask "
      "the platform to raise the game's limit";
  // refuse builds a scenario with one override for path. extra is spliced into that override
  // object, as with "times":2 or a retry-after header.
  auto refuse = [](std::string path, int status, std::string body, std::string extra = "") {
    return R"({"tokens":["tok"],"games":["game-1"],"overrides":[{"path":")" + path + R"(","status":)" +
           std::to_string(status) + R"(,"body":)" + body + extra + "}]}";
  };
  const std::string bundle_path = "/api/v1/me/github-games/game-1/bundle";
  const std::string logs_path = "/api/v1/me/github-games/game-1/container/logs";
  struct Case {
    std::string name, scenario;
    Operation op;
    std::string outcome;
    std::vector<int64_t> waits;
  };
  // In the 413 cases, maxBytes gives the per-game message even when limitBytes is present,
  // limitBytes alone gives the allowance message, and a body with neither gives the CDN message.
  // In the 429 cases, a retry-after of 3 twice gives waits {3, 3} and then success, while a
  // retry-after of 500 with no end gives six waits of 120 each and then the "six attempts"
  // message.
  const Case cases[] = {
      {"401 token not accepted", R"({"tokens":[],"games":["game-1"]})", Operation::HttpUpload,
       "no valid Moltravine credential", {}},
      {"401 on the socket", R"({"tokens":[],"games":["game-1"]})", Operation::SocketUpload,
       "upload socket: socket upgrade refused with HTTP 401", {}},
      {"403 terms", refuse(bundle_path, 403, R"({"code":"terms_acceptance_required","error":"Terms changed"})"),
       Operation::HttpUpload, "the account must accept the current Moltravine terms interactively; then publish again", {}},
      {"403 other", refuse(bundle_path, 403, R"({"error":"Not your game"})"), Operation::HttpUpload,
       "upload refused (HTTP 403): Not your game", {}},
      {"413 game limit", refuse(bundle_path, 413, R"({"maxBytes":1000,"limitBytes":5})"), Operation::HttpUpload,
       "the bundle is over this game's upload limit of 1000 bytes" + advice, {}},
      {"413 allowance", refuse(bundle_path, 413, R"({"limitBytes":5})"), Operation::HttpUpload,
       "the bundle is over the hosting allowance (5 bytes left)" + advice, {}},
      {"413 without limits", refuse(bundle_path, 413, R"("<html>Request Entity Too Large</html>")"), Operation::HttpUpload,
       "the CDN refused a body this large; publish with --socket", {}},
      {"429 then accepted", refuse(bundle_path, 429, R"({"error":"slow"})", R"(,"times":2,"headers":{"retry-after":"3"})"),
       Operation::HttpUpload, "ok", {3, 3}},
      {"429 for ever", refuse(bundle_path, 429, R"({"error":"slow"})", R"(,"headers":{"retry-after":"500"})"),
       Operation::HttpUpload, "still rate limited after six attempts", {120, 120, 120, 120, 120, 120}},
      {"503 on upload", refuse(bundle_path, 503, R"({"error":"maintenance"})"), Operation::HttpUpload,
       "upload refused (HTTP 503): maintenance", {}},
      {"507 on upload", refuse(bundle_path, 507, R"({"error":"full"})"), Operation::HttpUpload,
       "the platform has no room for uploads right now; try again later", {}},
      {"500 on a query", refuse(logs_path, 500, R"({"error":"boom","code":"internal"})"), Operation::ReadLogs,
       "Server: boom (500 internal)", {}},
      {"502 on a query", refuse(logs_path, 502, R"("bad gateway")"), Operation::ReadLogs, "Unavailable: bad gateway (502)", {}},
      {"504 on a query", refuse(logs_path, 504, R"("")"), Operation::ReadLogs, "Unavailable: HTTP 504 (504)", {}},
      {"socket close 1011", R"({"tokens":["tok"],"games":["game-1"],"socket":{"mode":"close1011"}})",
       Operation::SocketUpload, "the upload socket closed before a result (Some(1011) upstream storage failed)", {}},
      {"socket 507", R"({"tokens":["tok"],"games":["game-1"],"socket":{"mode":"error507"}})", Operation::SocketUpload,
       "the platform has no room for uploads right now; try again later", {}},
      {"socket over the limit", R"({"tokens":["tok"],"games":["game-1"],"socket":{"limitBytes":10}})",
       Operation::SocketUpload, "the bundle is over the hosting allowance (10 bytes left)" + advice, {}},
      {"socket silent", R"({"tokens":["tok"],"games":["game-1"],"socket":{"mode":"silent"}})", Operation::SocketUpload,
       "the upload socket went quiet for three minutes (ready heard; sent 4096 of 4096 bytes, 0 acknowledged, complete "
       "sent)",
       {}},
  };
  const std::vector<uint8_t> bundle = random_bytes(4096, 9);
  PlatformDouble platform("{}");
  ASSERT_TRUE(platform.ready());
  // One double is reused with a new scenario per case. A new Session per case keeps each case's
  // recorded waits separate.
  for (const auto& c : cases) {
    platform.set_scenario(c.scenario);
    Session s(platform);
    EXPECT_EQ(run_operation(c.op, s, bundle), c.outcome) << c.name;
    std::vector<int64_t> waits;
    for (auto w : s.waits) waits.push_back(w.count());
    EXPECT_EQ(waits, c.waits) << c.name;
  }
}

}  // namespace
}  // namespace moltravine::platform
