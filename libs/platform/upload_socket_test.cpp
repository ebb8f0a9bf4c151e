/*
 * Tests that drive `run_upload_socket` against `FakeChannel`, an in-memory platform whose `turn`
 * callback supplies the events of each receive and can look at what the upload has sent so far.
 * Each test scripts turns, then checks the result, the sent messages, the close and how many turns
 * or pauses were used. Together they cover path building, the ready gate, the 32 MiB window, the 4
 * MiB queue bound, ack validation, abort and result closes that wait for the connection's end,
 * silence and failed sends. `kFast` keeps the silence cases near 200 ms.
 */
#include "platform/upload_socket.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace moltravine::platform {
namespace {

// A non-binary Message event carrying the text's bytes; the two trailing empty members are the
// reason and the code, in the same order `ended` fills them.
net::SocketEvent text_event(std::string_view text) {
  return net::SocketEvent{net::SocketEvent::Kind::Message, false, std::vector<uint8_t>(text.begin(), text.end()), {}, {}};
}
// An Ended event; a missing code is shown as "None" in the failure text, a present one as
// "Some(n)".
net::SocketEvent ended(std::string reason, std::optional<uint16_t> code) {
  return net::SocketEvent{net::SocketEvent::Kind::Ended, false, {}, std::move(reason), code};
}

// A platform in memory: `turn` is asked for the events of each receive and sees what was sent.
struct FakeChannel final : UploadChannel {
  // Every message handed to `send`, in order, binary pieces and text alike.
  std::vector<net::SocketMessage> sent;
  // Set by `close`; turn callbacks check it to decide when to answer with an end.
  std::optional<std::pair<uint16_t, std::string>> closed;
  // Called with this channel and the zero-based number of the receive; no callback means every
  // turn is empty.
  std::function<std::vector<net::SocketEvent>(FakeChannel&, int)> turn;
  // Counts receive calls, so tests can prove whether the upload went on waiting for an end.
  int turns = 0;
  // When set, every send fails with this error and records nothing.
  std::optional<net::TransportError> fail_sends;
  // With `queue`, the connection writes one piece per pause, and what was sent beyond that is
  // unsent; `most_unsent` is the most ever unsent just after a send.
  bool queue = false;
  // `written` is how much of the binary data the simulated connection has written out.
  uint64_t written = 0, most_unsent = 0;
  // Counts every pause, queued or not.
  int waits = 0;

  // The backlog is measured right after recording the message, the moment it peaks, so
  // `most_unsent` catches any send that overshoots the queue bound.
  std::expected<void, net::TransportError> send(net::SocketMessage message) override {
    if (fail_sends) return std::unexpected(*fail_sends);
    sent.push_back(std::move(message));
    most_unsent = std::max(most_unsent, unsent_bytes());
    return {};
  }
  // Only binary bytes count; the complete text never adds to the backlog.
  uint64_t unsent_bytes() override { return queue ? binary_bytes() - written : 0; }
  // Without `queue` this really sleeps; with it, each pause writes one more piece instead, capped
  // at what was sent, so the backlog drains 512 KiB per pause.
  void wait(std::chrono::milliseconds limit) override {
    ++waits;
    if (!queue) return UploadChannel::wait(limit);
    written = std::min(binary_bytes(), written + kSocketPieceBytes);
  }
  // The upload must always ask for 64 events per turn; the turn number is taken before it is
  // incremented, so the first turn is 0.
  std::vector<net::SocketEvent> receive(size_t max_count) override {
    EXPECT_EQ(max_count, 64u);
    return turn ? turn(*this, turns++) : std::vector<net::SocketEvent>{};
  }
  void close(uint16_t code, std::span<const uint8_t> reason) override {
    closed.emplace(code, std::string(reason.begin(), reason.end()));
  }
  // Total binary payload sent so far, summed over recorded pieces.
  uint64_t binary_bytes() const {
    uint64_t n = 0;
    for (const auto& m : sent)
      if (m.kind == net::SocketMessage::Kind::Binary) n += m.data.size();
    return n;
  }
  // Only the text messages, decoded as strings, for comparing against the expected abort or
  // complete.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& m : sent)
      if (m.kind == net::SocketMessage::Kind::Text) out.emplace_back(m.data.begin(), m.data.end());
    return out;
  }
};

// Quiet limit 200 ms and pause 1 ms, so silence fails fast and idle turns barely sleep.
const UploadSocketSettings kFast{std::chrono::milliseconds(200), std::chrono::milliseconds(1)};

// One case per target form; the third shows that `&` and `=` in a display name are
// percent-encoded, so they cannot add members to the query.
TEST(UploadSocketPath, Table) {
  struct Case {
    UploadTarget target;
    std::string token;
    bool merge;
    std::string path;
  };
  const Case cases[] = {
      {{UploadTarget::New{}}, "t", false, "/ws/v1/game-upload?access_token=t"},
      {{UploadTarget::Existing{"g_1"}}, "a b/c", true, "/ws/v1/game-upload?gameId=g_1&access_token=a%20b%2Fc&mode=merge"},
      {{UploadTarget::New{"N&x=1"}}, "", false, "/ws/v1/game-upload?displayName=N%26x%3D1&access_token=%2E"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_socket_path(c.target, c.token, c.merge), c.path);
}

// Trace: turn 0 sends nothing, as no ready was heard; turn 1's "[1]" is not an object and is
// skipped, then ready lets the send phase fill 64 pieces, reaching 32 MiB; turn 2's acks are not
// whole numbers; turn 3's ack of 8 MiB lets sending go on until 40 MiB, all of the bundle, then
// complete; turn 5's result closes.
TEST(RunUploadSocket, FollowsReadyWindowAcksAndResult) {
  const std::vector<uint8_t> bundle(40u << 20, 0x5a);  // 40 MiB: more than one window
  FakeChannel channel;
  std::vector<uint64_t> sent_at_turn;
  channel.turn = [&](FakeChannel& c, int turn) -> std::vector<net::SocketEvent> {
    // Recorded before the turn's events are handled, so each entry shows what the previous send
    // phase left behind.
    sent_at_turn.push_back(c.binary_bytes());
    if (turn == 0) return {text_event(R"({"type":"hello"})")};  // unknown types are ignored
    if (turn == 1) return {text_event("[1]"), text_event(R"({"type":"ready"})")};
    if (turn == 2) return {text_event(R"({"type":"ack","bytesReceived":-5})"), text_event(R"({"type":"ack","bytesReceived":1.5})")};
    if (turn == 3) return {text_event(R"({"type":"ack","bytesReceived":8388608})")};
    if (turn == 5) return {text_event(R"({"type":"result","game":{"id":"g"}})")};
    // Only reached after the result's close, during `close_and_await_end`'s receives.
    if (c.closed) return {ended("done", 1000)};
    return {};
  };
  auto r = run_upload_socket(channel, bundle, {std::chrono::seconds(10), std::chrono::milliseconds(1)});
  ASSERT_TRUE(r) << to_display_text(r.error());
  EXPECT_EQ(json::json_to_string(*r).value(), R"({"game":{"id":"g"},"type":"result"})");
  // Nothing before ready; the first window is 64 pieces; bad acks move nothing; the ack of 8 MiB
  // opens the rest (40 MiB <= 8 + 32).
  EXPECT_EQ(sent_at_turn[0], 0u);
  EXPECT_EQ(sent_at_turn[1], 0u);
  EXPECT_EQ(sent_at_turn[2], 32u << 20);
  EXPECT_EQ(sent_at_turn[3], 32u << 20);
  EXPECT_EQ(sent_at_turn[4], 40u << 20);
  // 40 MiB is a whole number of 512 KiB pieces, so no piece is short.
  for (const auto& m : channel.sent) {
    if (m.kind == net::SocketMessage::Kind::Binary) {
      EXPECT_EQ(m.data.size(), 524288u);
    }
  }
  EXPECT_EQ(channel.texts(), (std::vector<std::string>{R"({"type":"complete"})"}));
  EXPECT_EQ(channel.closed, (std::pair<uint16_t, std::string>{1000, "done"}));
}

// Trace: after ready, eight pieces fill the 4 MiB backlog; the next turn sends nothing and pauses,
// writing one piece, and the turn after sends one more, so each of the 16 pieces past 4 MiB costs
// a pause.
TEST(RunUploadSocket, QueuesAtMostFourMiBAheadOfTheConnection) {
  // The window would allow 32 MiB, but a connection that writes slowly holds the upload back at
  // 4 MiB queued, and the whole bundle still goes.
  const std::vector<uint8_t> bundle(12u << 20, 0x5a);
  FakeChannel channel;
  channel.queue = true;
  channel.turn = [&](FakeChannel& c, int turn) -> std::vector<net::SocketEvent> {
    if (turn == 0) return {text_event(R"({"type":"ready"})")};
    if (c.closed) return {ended("done", 1000)};
    // The result waits until complete has gone and the backlog is fully written, so the test can't
    // end early.
    if (!c.texts().empty() && c.written == c.binary_bytes()) return {text_event(R"({"type":"result"})")};
    return {};
  };
  auto r = run_upload_socket(channel, bundle, {std::chrono::seconds(10), std::chrono::milliseconds(1)});
  ASSERT_TRUE(r) << to_display_text(r.error());
  EXPECT_EQ(channel.binary_bytes(), 12u << 20);
  // Reached once and never exceeded: the queue bound holds exactly.
  EXPECT_EQ(channel.most_unsent, 4u << 20);
  EXPECT_GE(channel.waits, 16);  // a pause for each piece past the first 4 MiB
}

// All events of a case come in turn 0, and every later turn reports a silent end with no code, so
// any case that needs a second turn fails with "(None connection silent)". "limit as text" passes
// because a string "limitBytes" is no number text and no limit is checked; "error status low bits"
// shows 65939 & 0xFFFF = 403 reaching the refusal text; acks in turn 0 meet a sent count of 0,
// since sending happens only after the turn's events.
TEST(RunUploadSocket, Outcomes) {
  struct Case {
    std::string name;
    size_t size;
    std::vector<net::SocketEvent> events;  // all in the first turn
    std::string failure;              // empty: a result
    std::vector<std::string> texts;   // text messages the client sent
  };
  const std::string advice =
      ": serve large files from the game's own hosts as remote files (engine.remote.files= in moltravine.txt), or ask "
      "the platform to raise the game's limit";
  const Case cases[] = {
      {"exact limit", 10, {text_event(R"({"type":"ready","limitBytes":10})"), text_event(R"({"type":"result"})")}, "",
       {}},
      {"over the limit", 11, {text_event(R"({"type":"ready","limitBytes":10})")},
       "the bundle is over the hosting allowance (10 bytes left)" + advice, {R"({"type":"abort"})"}},
      {"limit as text", 11, {text_event(R"({"type":"ready","limitBytes":"10"})"), text_event(R"({"type":"result"})")},
       "", {}},
      {"empty bundle", 0, {text_event(R"({"type":"ready"})")}, "the upload socket closed before a result (None connection silent)",
       {R"({"type":"complete"})"}},
      {"no room", 10, {text_event(R"({"type":"error","status":507})")},
       "the platform has no room for uploads right now; try again later", {}},
      {"error without status", 10, {text_event(R"({"type":"error","error":"nope"})")}, "upload refused (HTTP 0): nope",
       {}},
      {"error status low bits", 10, {text_event(R"({"type":"error","status":65939,"code":"terms_acceptance_required"})")},
       "the account must accept the current Moltravine terms interactively; then publish again", {}},
      {"early result", 10, {text_event(R"({"type":"result"})")}, "", {}},
      {"ack past what was sent", 10,
       {text_event(R"({"type":"ready"})"), text_event(R"({"type":"ack","bytesReceived":18446744073709551615})")},
       "the platform acknowledged 18446744073709551615 bytes, more than the 0 bytes sent", {}},
      // Past 64 bits, in every spelling, is still more than was sent, shown as the platform wrote it.
      {"ack of 2^64", 10,
       {text_event(R"({"type":"ready"})"), text_event(R"({"type":"ack","bytesReceived":18446744073709551616})")},
       "the platform acknowledged 18446744073709551616 bytes, more than the 0 bytes sent", {}},
      {"ack of 2^64 with a fraction of zero", 10,
       {text_event(R"({"type":"ready"})"), text_event(R"({"type":"ack","bytesReceived":18446744073709551616.0})")},
       "the platform acknowledged 18446744073709551616.0 bytes, more than the 0 bytes sent", {}},
      {"ack of 1e20", 10, {text_event(R"({"type":"ready"})"), text_event(R"({"type":"ack","bytesReceived":1e20})")},
       "the platform acknowledged 1e20 bytes, more than the 0 bytes sent", {}},
      {"ack of 1e300", 10, {text_event(R"({"type":"ready"})"), text_event(R"({"type":"ack","bytesReceived":1e300})")},
       "the platform acknowledged 1e300 bytes, more than the 0 bytes sent", {}},
      {"ack of 1.5E+300", 10,
       {text_event(R"({"type":"ready"})"), text_event(R"({"type":"ack","bytesReceived":1.5E+300})")},
       "the platform acknowledged 1.5E+300 bytes, more than the 0 bytes sent", {}},
      {"ack of 1E+2", 10, {text_event(R"({"type":"ready"})"), text_event(R"({"type":"ack","bytesReceived":1E+2})")},
       "the platform acknowledged 1E+2 bytes, more than the 0 bytes sent", {}},
      // Negative and fractional counts move nothing, however large.
      {"negative or fractional acks", 10,
       {text_event(R"({"type":"ready"})"), text_event(R"({"type":"ack","bytesReceived":-1e300})"),
        text_event(R"({"type":"ack","bytesReceived":-18446744073709551616})"),
        text_event(R"({"type":"ack","bytesReceived":1e-400})"), text_event(R"({"type":"ack","bytesReceived":-0})"),
        text_event(R"({"type":"result"})")},
       "", {}},
      {"server close", 10, {ended("server going \x1b[31maway", 1011)},
       "the upload socket closed before a result (Some(1011) server going \\u{1b}[31maway)", {}},
  };
  for (const auto& c : cases) {
    FakeChannel channel;
    channel.turn = [&](FakeChannel&, int turn) -> std::vector<net::SocketEvent> {
      if (turn == 0) return c.events;
      return {ended("connection silent", std::nullopt)};
    };
    auto r = run_upload_socket(channel, std::vector<uint8_t>(c.size, 1), kFast);
    if (c.failure.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << to_display_text(r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(to_display_text(r.error()), c.failure) << c.name;
    }
    std::vector<std::string> texts = channel.texts();
    // Complete is left out of the comparison for successful cases.
    if (c.failure.empty()) std::erase(texts, R"({"type":"complete"})");
    EXPECT_EQ(texts, c.texts) << c.name;
  }
}

// Trace: ready opens one window of 32 MiB; turn 1 acks 33554433, one more than sent, which fails
// before another piece or turn.
TEST(RunUploadSocket, AckPastWhatWasSentEndsTheUploadAtOnce) {
  // The largest count would wrap `acked + window` and stall the upload at one window.
  const std::vector<uint8_t> bundle(40u << 20, 1);
  FakeChannel channel;
  channel.turn = [](FakeChannel& c, int turn) -> std::vector<net::SocketEvent> {
    if (turn == 0) return {text_event(R"({"type":"ready"})")};
    if (turn == 1) return {text_event(R"({"type":"ack","bytesReceived":)" + std::to_string(c.binary_bytes() + 1) + "}")};
    return {};
  };
  auto r = run_upload_socket(channel, bundle, {std::chrono::seconds(10), std::chrono::milliseconds(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(to_display_text(r.error()), "the platform acknowledged 33554433 bytes, more than the 33554432 bytes sent");
  EXPECT_EQ(channel.turns, 2);
  EXPECT_EQ(channel.binary_bytes(), 32u << 20);
}

// Trace: 11 bytes over a limit of 10 sends abort and closes 1000 with an empty reason; turns 1 to
// 3 are empty and turn 4 brings the end, so five receives prove the wait.
TEST(RunUploadSocket, AbortIsFollowedByACloseAndTheEndOfTheConnection) {
  FakeChannel channel;
  channel.turn = [](FakeChannel& c, int turn) -> std::vector<net::SocketEvent> {
    if (turn == 0) return {text_event(R"({"type":"ready","limitBytes":10})")};
    // The worker takes a few turns to write the abort and the close and to hear the reply.
    if (!c.closed || turn < 4) return {};
    return {ended("", 1000)};
  };
  auto r = run_upload_socket(channel, std::vector<uint8_t>(11, 1), {std::chrono::seconds(10), std::chrono::milliseconds(1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(to_display_text(r.error()).starts_with("the bundle is over the hosting allowance (10 bytes left)"));
  EXPECT_EQ(channel.texts(), (std::vector<std::string>{R"({"type":"abort"})"}));
  EXPECT_EQ(channel.closed, (std::pair<uint16_t, std::string>{1000, ""}));
  EXPECT_EQ(channel.turns, 5);  // it waited for the end
}

// "end awaited": the result in turn 1 closes, turns 2 to 4 are empty and turn 5 ends, six
// receives; "end in the turn of the result": the end is among the unread events after the result,
// so no further receive happens.
TEST(RunUploadSocket, AResultIsFollowedByACloseDoneAndTheEndOfTheConnection) {
  // The caller may end the process as soon as the upload returns, so the upload returns once the
  // connection has ended: awaited over later turns, or seen in the turn of the result itself.
  struct Case {
    std::string name;
    std::vector<net::SocketEvent> with_result;
    int turns;
  };
  const Case cases[] = {
      {"end awaited", {text_event(R"({"type":"result"})")}, 6},
      {"end in the turn of the result", {text_event(R"({"type":"result"})"), text_event("{}"), ended("done", 1000)}, 2},
  };
  for (const auto& c : cases) {
    FakeChannel channel;
    channel.turn = [&](FakeChannel& f, int turn) -> std::vector<net::SocketEvent> {
      if (turn == 0) return {text_event(R"({"type":"ready"})")};
      if (turn == 1) return c.with_result;
      // The worker takes a few turns to write the close and to hear the reply.
      if (!f.closed || turn < 5) return {};
      return {ended("done", 1000)};
    };
    auto r = run_upload_socket(channel, std::vector<uint8_t>(10, 1), {std::chrono::seconds(10), std::chrono::milliseconds(1)});
    ASSERT_TRUE(r) << c.name << ": " << to_display_text(r.error());
    EXPECT_EQ(channel.closed, (std::pair<uint16_t, std::string>{1000, "done"})) << c.name;
    EXPECT_EQ(channel.turns, c.turns) << c.name;
  }
}

// The end sits behind the refusing ready in the same batch, so `close_and_await_end` finds it in
// the unread events and never receives again; the 5 s bound shows the 10 s quiet limit was not
// spent.
TEST(RunUploadSocket, AnEndHeardWithTheRefusingReadyIsNotAwaitedAgain) {
  // The end comes in the same turn as the ready that asks for the abort; no later turn repeats it.
  FakeChannel channel;
  channel.turn = [](FakeChannel&, int turn) -> std::vector<net::SocketEvent> {
    if (turn == 0) return {text_event(R"({"type":"ready","limitBytes":10})"), ended("", 1006)};
    return {};
  };
  const auto start = std::chrono::steady_clock::now();
  auto r = run_upload_socket(channel, std::vector<uint8_t>(11, 1), {std::chrono::seconds(10), std::chrono::milliseconds(1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(to_display_text(r.error()).starts_with("the bundle is over the hosting allowance (10 bytes left)"));
  EXPECT_EQ(channel.texts(), (std::vector<std::string>{R"({"type":"abort"})"}));
  EXPECT_EQ(channel.turns, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// An empty turn does not count as hearing from the platform. Case 1 hears nothing at all; case 2
// sends the whole 1000 bytes in one piece plus complete after ready, hears an ack of 600, then
// nothing, and the failure reports that state.
TEST(RunUploadSocket, SilenceEndsTheUpload) {
  struct Case {
    std::vector<std::vector<net::SocketEvent>> turns;  // events of the first turns
    std::string failure;
  };
  const Case cases[] = {
      {{}, "the upload socket went quiet for three minutes (no ready heard; sent 0 of 1000 bytes, 0 acknowledged)"},
      {{{text_event(R"({"type":"ready"})")}, {text_event(R"({"type":"ack","bytesReceived":600})")}},
       "the upload socket went quiet for three minutes (ready heard; sent 1000 of 1000 bytes, 600 acknowledged, complete "
       "sent)"},
  };
  for (const auto& c : cases) {
    FakeChannel channel;
    channel.turn = [&](FakeChannel&, int turn) {
      return static_cast<size_t>(turn) < c.turns.size() ? c.turns[turn] : std::vector<net::SocketEvent>{};
    };
    const auto start = std::chrono::steady_clock::now();
    auto r = run_upload_socket(channel, std::vector<uint8_t>(1000, 1), kFast);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(to_display_text(r.error()), c.failure);
    EXPECT_GE(took, kFast.quiet_limit);
  }
}

// Ready comes on every turn, and the first binary piece fails; the failure is the transport error
// itself, shown through its own display text.
TEST(RunUploadSocket, SendFailureIsTheTransportError) {
  FakeChannel channel;
  channel.fail_sends = net::TransportError::failed("socket is closed");
  channel.turn = [](FakeChannel&, int) { return std::vector<net::SocketEvent>{text_event(R"({"type":"ready"})")}; };
  auto r = run_upload_socket(channel, std::vector<uint8_t>(10, 1), kFast);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_display_text(r.error()), "transport failed: socket is closed");
}

}  // namespace
}  // namespace moltravine::platform
