// Revisions, peer information and the finishing of answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/protocol.hpp"
#include "mcp/internal/test_support.hpp"

namespace moltravine::mcp {
namespace {

using json::JsonValue;
using namespace test;

struct Negotiated {
  std::string mode_and_revision;  // "PerRequest 2026-07-28", or the error "code message"
};

// Runs negotiation as the standard-input principal with no sink and no cancel flag. It folds the
// outcome into one comparable text: for an error, the code, the message and, when present, the
// compact JSON of the error data; otherwise the mode name followed by the chosen revision.
std::string negotiate(std::string_view method, std::string_view params, std::optional<std::string> agreed) {
  auto context = negotiate_request_meta(method, parse(params), agreed, "stdio", nullptr, nullptr);
  if (!context) {
    std::string out = std::to_string(context.error().code) + " " + context.error().message;
    if (context.error().data) out += " " + text_of(*context.error().data);
    return out;
  }
  return std::string(context->mode == RevisionMode::PerRequest ? "PerRequest " : "Handshake ") + context->revision;
}

// Each case pairs a method, the raw params text and the revision agreed by an earlier initialize
// (none before any handshake) with the text negotiate() returns.
TEST(NegotiateRequestMeta, DecidesTheRevisionInOrder) {
  const std::string supported = R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26"])";
  const std::string pv = "\"io.modelcontextprotocol/protocolVersion\"";
  const std::string caps = "\"io.modelcontextprotocol/clientCapabilities\"";
  struct Case {
    std::string method, params;
    std::optional<std::string> agreed;
    std::string expected;
  };
  // With nothing agreed, only "ping" passes, and it runs in the newest handshake revision. A
  // version named in _meta overrides the agreed one. The per-request revision needs a capabilities
  // object, so an array is refused just like a missing one. A version with a trailing space is
  // unsupported, not trimmed. An empty _meta acts as if no _meta had been sent.
  const Case cases[] = {
      {"tools/list", "{}", std::nullopt,
       "-32602 Requests need _meta \"io.modelcontextprotocol/protocolVersion\" (or an initialize handshake first) "
       "{\"supported\":" + supported + "}"},
      {"ping", "{}", std::nullopt, "Handshake 2025-11-25"},
      {"ping", "{}", "2025-03-26", "Handshake 2025-03-26"},
      {"tools/list", "{}", "2025-06-18", "Handshake 2025-06-18"},
      {"tools/list", "{\"_meta\":{" + pv + ":\"2025-06-18\"}}", std::nullopt, "Handshake 2025-06-18"},
      {"tools/list", "{\"_meta\":{" + pv + ":\"2025-06-18\"}}", "2025-03-26", "Handshake 2025-06-18"},
      {"tools/list", "{\"_meta\":{" + pv + ":\"2026-07-28\"," + caps + ":{}}}", "2025-03-26", "PerRequest 2026-07-28"},
      {"tools/list", "{\"_meta\":{" + pv + ":\"2026-07-28\"}}", std::nullopt,
       "-32602 _meta needs the client capabilities object"},
      {"tools/list", "{\"_meta\":{" + pv + ":\"2026-07-28\"," + caps + ":[]}}", std::nullopt,
       "-32602 _meta needs the client capabilities object"},
      {"ping", "{\"_meta\":null}", "2025-06-18", "-32602 _meta must be an object"},
      {"ping", "{\"_meta\":\"x\"}", std::nullopt, "-32602 _meta must be an object"},
      {"ping", "{\"_meta\":{" + pv + ":20251125}}", std::nullopt, "-32602 The protocol version must be a string"},
      {"ping", "{\"_meta\":{" + pv + ":\"2025-11-25 \"}}", "2025-11-25",
       "-32022 Unsupported protocol version {\"requested\":\"2025-11-25 \",\"supported\":" + supported + "}"},
      {"ping", "{\"_meta\":{" + pv + ":\"2024-11-05\"}}", std::nullopt,
       "-32022 Unsupported protocol version {\"requested\":\"2024-11-05\",\"supported\":" + supported + "}"},
      {"tools/list", "{\"_meta\":{}}", std::nullopt,
       "-32602 Requests need _meta \"io.modelcontextprotocol/protocolVersion\" (or an initialize handshake first) "
       "{\"supported\":" + supported + "}"},
  };
  // The params text is streamed with a failure so the failing row can be told apart from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(negotiate(c.method, c.params, c.agreed), c.expected) << c.params;
}

TEST(ParsePeerInfo, CutsTextsOnCharacterBoundaries) {
  const std::string long_ascii(200, 'n');
  // 127 ASCII bytes, then a two-byte character across the 128-byte limit.
  const std::string split = std::string(127, 'a') + "\xc3\xa9";
  // The 200-byte name is cut to exactly 128 bytes. In the version, the two-byte character would
  // end at byte 129, so the whole character is dropped and 127 bytes remain. A title that is the
  // number 5 is not a string, so it is discarded.
  auto info = parse_peer_info(json::JsonObject{{"name", long_ascii}, {"version", split}, {"title", 5}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, std::string(128, 'n'));
  EXPECT_EQ(info->version, std::string(127, 'a'));
  EXPECT_FALSE(info->title);
  // A version alone, or a value that is not an object, yields no information at all; a name with
  // no version yields an empty version.
  EXPECT_FALSE(parse_peer_info(parse(R"({"version":"1"})")));
  EXPECT_FALSE(parse_peer_info(parse(R"("x")")));
  EXPECT_EQ(parse_peer_info(parse(R"({"name":"c"})"))->version, "");
}


// In PerRequest mode the result gains "_meta" with the server's information, "cacheScope",
// "resultType" and "ttlMs", all written in key order among the handler's own members. In Handshake
// mode only the handler's members appear.
TEST(FinishResponse, AddsPerRequestMembersOnly) {
  ServerConfig config(test_key(0), "moltravine-tools");
  const JsonValue id = parse("\"abc\"");
  HandlerResult listed;
  listed.members.insert_or_assign("tools", json::JsonArray{});
  listed.ttl_ms = 60000;
  listed.cache_scope = "private";
  EXPECT_EQ(text_of(finish_response(config, id, RevisionMode::PerRequest, listed)),
            R"({"id":"abc","jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":)"
            R"({"name":"moltravine-tools","version":"1.58.0"}},"cacheScope":"private","resultType":"complete",)"
            R"("tools":[],"ttlMs":60000}})");
  EXPECT_EQ(text_of(finish_response(config, id, RevisionMode::Handshake, listed)),
            R"({"id":"abc","jsonrpc":"2.0","result":{"tools":[]}})");
  // An input_required result with no cache scope gets "resultType" but neither "ttlMs" nor
  // "cacheScope", because ttlMs is written only together with a scope.
  HandlerResult input;
  input.kind = ResultKind::InputRequired;
  EXPECT_EQ(text_of(finish_response(config, id, RevisionMode::PerRequest, input)),
            R"({"id":"abc","jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":)"
            R"({"name":"moltravine-tools","version":"1.58.0"}},"resultType":"input_required"}})");
  // The same error keeps its message and data in both modes. Only the code differs: -32002 is
  // rewritten to -32602 in PerRequest mode and kept in Handshake mode.
  JsonRpcError missing = jsonrpc_error(kResourceNotFound, "Resource not found");
  missing.data = parse(R"({"uri":"u"})");
  EXPECT_EQ(text_of(finish_response(config, id, RevisionMode::PerRequest, std::unexpected(missing))),
            R"({"error":{"code":-32602,"data":{"uri":"u"},"message":"Resource not found"},"id":"abc","jsonrpc":"2.0"})");
  EXPECT_EQ(text_of(finish_response(config, id, RevisionMode::Handshake, std::unexpected(missing))),
            R"({"error":{"code":-32002,"data":{"uri":"u"},"message":"Resource not found"},"id":"abc","jsonrpc":"2.0"})");
}


}  // namespace
}  // namespace moltravine::mcp
