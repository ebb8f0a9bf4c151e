#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"
#include "crypto/hmac.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/content.hpp"
#include "mcp/protocol.hpp"
#include "mcp/request_state.hpp"

namespace moltravine::mcp {
namespace {

using json::JsonValue;

JsonValue parse(std::string_view text) {
  auto value = json::parse_json(text, json::default_json_limits());
  if (!value) throw std::runtime_error(std::string(text));
  return std::move(*value);
}

std::string text_of(const JsonValue& value) { return *json::json_to_string(value); }

std::vector<JsonValue> numbered(size_t count) {
  std::vector<JsonValue> out;
  for (size_t i = 0; i < count; ++i) out.push_back(JsonValue::from_u64(i));
  return out;
}

std::string b64(std::string_view text) { return crypto::to_base64(text); }

TEST(PageList, FollowsCursorsThroughEveryEntry) {
  std::vector<std::string> pages;
  JsonValue params = json::JsonObject{};
  for (;;) {
    auto page = page_list(100, 60000, params, "items", numbered(250));
    ASSERT_TRUE(page);
    const JsonValue& items = page->members.at("items");
    pages.push_back(items.as_array().front().number_text() + ".." + items.as_array().back().number_text());
    EXPECT_EQ(page->cache_scope, "private");
    auto next = page->members.find("nextCursor");
    if (next == page->members.end()) break;
    params = json::JsonObject{{"cursor", next->second}};
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"0..99", "100..199", "200..249"}));
  EXPECT_EQ(page_cursor(100), b64("offset:100"));
}

TEST(PageList, CursorsAreCheckedStrictly) {
  struct Case {
    std::string cursor_json;
    std::string page;  // "items" member and "nextCursor" presence, or "Invalid cursor"
  };
  const std::string invalid = "Invalid cursor";
  const Case cases[] = {
      {"null", "[0,1,2] next"},
      {"\"" + b64("offset:1") + "\"", "[1,2,3] next"},
      {"\"" + b64("offset:+0003") + "\"", "[3,4] last"},
      {"\"" + b64("offset:5") + "\"", "[] last"},  // the number of entries: an empty last page
      {"\"" + b64("offset:6") + "\"", invalid},
      {"\"" + b64("offset:") + "\"", invalid},
      {"\"" + b64("offset:-1") + "\"", invalid},
      {"\"" + b64("offset: 1") + "\"", invalid},
      {"\"" + b64("offset:1 ") + "\"", invalid},
      {"\"" + b64("Offset:1") + "\"", invalid},
      {"\"" + b64("offset:18446744073709551616") + "\"", invalid},
      {"\"" + b64("offset:\xff") + "\"", invalid},
      {"\"b2Zmc2V0OjE\"", invalid},     // unpadded
      {"\"b2Zmc2V0OjE=\\n\"", invalid},  // a line break
      {"\"offset:1\"", invalid},
      {"1", invalid},
      {"true", invalid},
      {"[]", invalid},
      {"{}", invalid},
  };
  for (const auto& c : cases) {
    auto page = page_list(3, 1, parse("{\"cursor\":" + c.cursor_json + "}"), "items", numbered(5));
    std::string got = page ? text_of(page->members.at("items")) + (page->members.contains("nextCursor") ? " next" : " last")
                           : page.error().message;
    EXPECT_EQ(got, c.page) << c.cursor_json;
    if (!page) {
      EXPECT_EQ(page.error().code, kInvalidParams);
    }
  }
  auto zero_size = page_list(0, 1, parse("{}"), "items", numbered(2));
  EXPECT_EQ(text_of(zero_size->members.at("items")), "[0]");
}

struct Negotiated {
  std::string mode_and_revision;  // "PerRequest 2026-07-28", or the error "code message"
};

std::string negotiate(std::string_view method, std::string_view params, std::optional<std::string> agreed) {
  auto context = negotiate_request_meta(method, parse(params), agreed, "stdio", nullptr, nullptr);
  if (!context) {
    std::string out = std::to_string(context.error().code) + " " + context.error().message;
    if (context.error().data) out += " " + text_of(*context.error().data);
    return out;
  }
  return std::string(context->mode == RevisionMode::PerRequest ? "PerRequest " : "Handshake ") + context->revision;
}

TEST(NegotiateRequestMeta, DecidesTheRevisionInOrder) {
  const std::string supported = R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26"])";
  const std::string pv = "\"io.modelcontextprotocol/protocolVersion\"";
  const std::string caps = "\"io.modelcontextprotocol/clientCapabilities\"";
  struct Case {
    std::string method, params;
    std::optional<std::string> agreed;
    std::string expected;
  };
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
  for (const auto& c : cases) EXPECT_EQ(negotiate(c.method, c.params, c.agreed), c.expected) << c.params;
}

TEST(ParsePeerInfo, CutsTextsOnCharacterBoundaries) {
  const std::string long_ascii(200, 'n');
  // 127 ASCII bytes, then a two-byte character across the 128-byte limit.
  const std::string split = std::string(127, 'a') + "\xc3\xa9";
  auto info = parse_peer_info(json::JsonObject{{"name", long_ascii}, {"version", split}, {"title", 5}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, std::string(128, 'n'));
  EXPECT_EQ(info->version, std::string(127, 'a'));
  EXPECT_FALSE(info->title);
  EXPECT_FALSE(parse_peer_info(parse(R"({"version":"1"})")));
  EXPECT_FALSE(parse_peer_info(parse(R"("x")")));
  EXPECT_EQ(parse_peer_info(parse(R"({"name":"c"})"))->version, "");
}

std::array<uint8_t, 32> test_key(uint8_t fill) {
  std::array<uint8_t, 32> key;
  key.fill(fill);
  return key;
}

RequestContext per_request(std::string_view params, std::string_view capabilities = "{}") {
  RequestContext context;
  context.mode = RevisionMode::PerRequest;
  context.revision = "2026-07-28";
  context.client_capabilities = parse(capabilities);
  context.method = "tools/call";
  context.params = parse(params);
  context.principal = "stdio";
  return context;
}

// A token made the way an independent client would check it: HMAC-SHA-256 of the payload text.
std::string make_token(std::span<const uint8_t, 32> key, std::string_view payload) {
  auto mac = crypto::hmac_sha256(key, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  return b64(payload) + "." + crypto::to_base64(mac);
}

std::string stdio_digest() { return base::hex_lower(*crypto::sha256_digest(std::string_view("stdio"))); }

TEST(RequestState, IssuedTokensVerifyForTheSameRequestOnly) {
  const auto key = test_key(7);
  ServerConfig config(key, "moltravine-tools");
  const uint64_t now = 1'800'000'000;
  const std::string fingerprint = request_fingerprint("tools/call", "t", parse(R"({"a":1,"b":2})"));
  InputRequired required;
  required.requests.push_back({"k1", "first?", parse(R"({"type":"object"})")});
  required.requests.push_back({"a0", "second?", parse("true")});
  required.state = parse(R"({"step":3})");
  auto issued = build_input_required(config, per_request("{}", R"({"elicitation":{}})"), true, "tools/call",
                                     fingerprint, std::move(required), now);
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->kind, ResultKind::InputRequired);
  EXPECT_EQ(text_of(issued->members.at("inputRequests")),
            R"({"a0":{"method":"elicitation/create","params":{"message":"second?","mode":"form","requestedSchema":true}},)"
            R"("k1":{"method":"elicitation/create","params":{"message":"first?","mode":"form","requestedSchema":{"type":"object"}}}})");
  const std::string token = issued->members.at("requestState").as_string();

  // The payload is what the token says it is, signed with the key.
  const std::string payload_text = R"({"d":")" + fingerprint + R"(","k":["k1","a0"],"m":"tools/call","p":")" +
                                   stdio_digest() + R"(","s":{"step":3},"x":1800000900})";
  EXPECT_EQ(token, make_token(key, payload_text));

  auto check = [&](std::string_view method, std::string_view fp, std::string_view principal, uint64_t at,
                   std::string_view params, const ServerConfig& with) {
    RequestContext context = per_request(params);
    context.method = std::string(method);
    context.principal = std::string(principal);
    auto admitted = check_request_state(with, std::move(context), fp, at);
    return admitted ? std::string("ok") : admitted.error().message;
  };
  const std::string params = R"({"requestState":")" + token + R"("})";
  const std::string refused = "requestState is invalid or expired";
  EXPECT_EQ(check("tools/call", fingerprint, "stdio", now + 900, params, config), "ok");
  EXPECT_EQ(check("tools/call", fingerprint, "stdio", now + 901, params, config), refused);
  EXPECT_EQ(check("resources/read", fingerprint, "stdio", now, params, config), refused);
  EXPECT_EQ(check("tools/call", request_fingerprint("tools/call", "t", parse(R"({"a":1,"b":3})")), "stdio", now,
                  params, config),
            refused);
  EXPECT_EQ(check("tools/call", request_fingerprint("tools/call", "t", parse(R"({"b":2,"a":1})")), "stdio", now,
                  params, config),
            "ok");
  EXPECT_EQ(check("tools/call", fingerprint, "other", now, params, config), refused);
  ServerConfig restarted(test_key(8), "moltravine-tools");
  EXPECT_EQ(check("tools/call", fingerprint, "stdio", now, params, restarted), refused);
}

TEST(RequestState, RefusesMalformedTokens) {
  const auto key = test_key(1);
  ServerConfig config(key, "moltravine-tools");
  const uint64_t now = 1000;
  const std::string fp = request_fingerprint("tools/call", "t", parse("{}"));
  const std::string good_payload =
      R"({"d":")" + fp + R"(","k":["q"],"m":"tools/call","p":")" + stdio_digest() + R"(","s":null,"x":1000})";
  const std::string good = make_token(key, good_payload);
  auto with_x = [&](std::string_view x) {
    std::string p = good_payload;
    p.replace(p.find("\"x\":1000"), 8, "\"x\":" + std::string(x));
    return make_token(key, p);
  };
  const std::string dot = good.substr(0, good.find('.'));
  const std::string mac = good.substr(good.find('.') + 1);
  std::string flipped = good;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  struct Case {
    std::string state_json;
    std::string expected;
  };
  const std::string refused = "requestState is invalid or expired";
  const Case cases[] = {
      {"\"" + good + "\"", "ok"},
      {"5", "requestState must be a string"},
      {"\"" + dot + mac + "\"", refused},                    // no "."
      {"\"" + good + ".\"", refused},                         // a second "." in the MAC part
      {"\"" + dot + ". " + mac + "\"", refused},
      {"\"" + flipped + "\"", refused},
      {"\"" + with_x("999") + "\"", refused},                  // the second before now
      {"\"" + with_x("1000.0") + "\"", refused},
      {"\"" + with_x("\"1000\"") + "\"", refused},
      {"\"" + with_x("18446744073709551616") + "\"", refused},
      {"\"" + make_token(key, "[1]") + "\"", refused},
      {"\"" + make_token(key, "\xff") + "\"", refused},
      {"\"" + std::string(262145, 'A') + "\"", refused},
  };
  for (const auto& c : cases) {
    auto admitted = check_request_state(config, per_request("{\"requestState\":" + c.state_json + "}"), fp, now);
    EXPECT_EQ(admitted ? std::string("ok") : admitted.error().message, c.expected) << c.state_json.substr(0, 80);
  }
  // URL-safe characters are not base64 here.
  std::string url_safe = good;
  for (char& ch : url_safe) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  if (url_safe != good) {
    EXPECT_FALSE(check_request_state(config, per_request("{\"requestState\":\"" + url_safe + "\"}"), fp, now));
  }
  // Handshake mode does not look at the token at all.
  RequestContext handshake = per_request(R"({"requestState":5,"inputResponses":7})");
  handshake.mode = RevisionMode::Handshake;
  EXPECT_TRUE(check_request_state(config, std::move(handshake), fp, now));
}

TEST(RequestState, ReadsAnswersForTheTokensKeysOnly) {
  const auto key = test_key(2);
  ServerConfig config(key, "moltravine-tools");
  const std::string fp = request_fingerprint("tools/call", "t", parse("{}"));
  const std::string token = make_token(
      key, R"({"d":")" + fp + R"(","k":["K",1],"m":"tools/call","p":")" + stdio_digest() + R"(","s":7,"x":5})");
  struct Case {
    std::string responses;
    std::string expected;  // the answers as "key:action:content", or the error
  };
  const Case cases[] = {
      {R"({"K":{"action":"accept"}})", "K:accept:{} state 7"},
      {R"({"K":{"action":"accept","content":null}})", "K:accept:{} state 7"},
      {R"({"K":{"action":"accept","content":{"b":1}}})", R"(K:accept:{"b":1} state 7)"},
      {R"({"K":{"action":"decline","content":5}})", "K:decline:{} state 7"},
      {R"({"K":{"action":"accept","content":[]}})", "elicitation content must be an object"},
      {R"({"K":{"action":"Accept"}})", "each input response needs action accept, decline or cancel"},
      {R"({"K":"accept"})", "each input response needs action accept, decline or cancel"},
      {R"({"other":{"action":"nonsense"}})", " state 7"},
      {R"([1])", " state 7"},
  };
  for (const auto& c : cases) {
    auto admitted = check_request_state(
        config, per_request(R"({"requestState":")" + token + R"(","inputResponses":)" + c.responses + "}"), fp, 5);
    std::string got;
    if (!admitted) {
      got = admitted.error().message;
    } else {
      for (const auto& [k, r] : admitted->input_responses) {
        const char* action = r.action == InputAction::Accept ? "accept" : r.action == InputAction::Decline ? "decline" : "cancel";
        got += k + ":" + action + ":" + text_of(json::JsonValue(r.content));
      }
      got += " state " + text_of(*admitted->state);
    }
    EXPECT_EQ(got, c.expected) << c.responses;
  }
}

TEST(RequestState, InputRequiredNeedsPerRequestModeAndFormElicitation) {
  ServerConfig config(test_key(3), "moltravine-tools");
  auto build = [&](RequestContext context, size_t questions) {
    InputRequired required;
    for (size_t i = 0; i < questions; ++i) required.requests.push_back({"q", "?", JsonValue()});
    bool form = allows_form_elicitation(context);
    auto outcome = build_input_required(config, context, form, "tools/call", "d", std::move(required), 0);
    if (!outcome) {
      return std::to_string(outcome.error().code) + " " + outcome.error().message +
             (outcome.error().data ? " " + text_of(*outcome.error().data) : "");
    }
    std::string members;
    for (const auto& [k, v] : outcome->members) members += k + " ";
    return members;
  };
  RequestContext handshake = per_request("{}");
  handshake.mode = RevisionMode::Handshake;
  handshake.revision = "2025-06-18";
  EXPECT_EQ(build(handshake, 1),
            "-32603 This request needs the user's input, which clients of revision 2025-06-18 cannot provide");
  const std::string missing = "-32021 This request needs the elicitation capability (form mode) "
                              R"({"requiredCapabilities":{"elicitation":{"form":{}}}})";
  EXPECT_EQ(build(per_request("{}", "{}"), 1), missing);
  EXPECT_EQ(build(per_request("{}", R"({"elicitation":{"url":{}}})"), 1), missing);
  EXPECT_EQ(build(per_request("{}", R"({"elicitation":true})"), 1), missing);
  EXPECT_EQ(build(per_request("{}", R"({"elicitation":{"form":false}})"), 1), "inputRequests requestState ");
  EXPECT_EQ(build(per_request("{}", R"({"elicitation":{}})"), 1), "inputRequests requestState ");
  EXPECT_EQ(build(per_request("{}", "{}"), 0), "requestState ");
}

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
  HandlerResult input;
  input.kind = ResultKind::InputRequired;
  EXPECT_EQ(text_of(finish_response(config, id, RevisionMode::PerRequest, input)),
            R"({"id":"abc","jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":)"
            R"({"name":"moltravine-tools","version":"1.58.0"}},"resultType":"input_required"}})");
  JsonRpcError missing = jsonrpc_error(kResourceNotFound, "Resource not found");
  missing.data = parse(R"({"uri":"u"})");
  EXPECT_EQ(text_of(finish_response(config, id, RevisionMode::PerRequest, std::unexpected(missing))),
            R"({"error":{"code":-32602,"data":{"uri":"u"},"message":"Resource not found"},"id":"abc","jsonrpc":"2.0"})");
  EXPECT_EQ(text_of(finish_response(config, id, RevisionMode::Handshake, std::unexpected(missing))),
            R"({"error":{"code":-32002,"data":{"uri":"u"},"message":"Resource not found"},"id":"abc","jsonrpc":"2.0"})");
}

TEST(ListenSubscriptions, ChecksTheFilter) {
  auto listen = [](std::string_view params) {
    auto s = listen_subscriptions(parse("3"), parse(params));
    return s ? text_of(subscription_acknowledgement(*s)) : s.error().message;
  };
  std::string uris_256 = "[";
  for (int i = 0; i < 256; ++i) uris_256 += std::string(i ? "," : "") + "\"\"";
  EXPECT_EQ(listen(R"({"notifications":{"toolsListChanged":true,"promptsListChanged":"true"}})"),
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":)"
            R"({"_meta":{"io.modelcontextprotocol/subscriptionId":3},"notifications":{"toolsListChanged":true}}})");
  EXPECT_EQ(listen(R"({"notifications":{"resourceSubscriptions":["a","b"]}})"),
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":)"
            R"({"_meta":{"io.modelcontextprotocol/subscriptionId":3},"notifications":{"resourceSubscriptions":["a","b"]}}})");
  EXPECT_TRUE(listen_subscriptions(parse("1"), parse(R"({"notifications":{"resourceSubscriptions":)" + uris_256 + "]}}")));
  EXPECT_EQ(listen(R"({"notifications":{"resourceSubscriptions":)" + uris_256 + ",\"\"]}}"),
            "resourceSubscriptions must be at most 256 URIs");
  EXPECT_EQ(listen(R"({"notifications":{"resourceSubscriptions":"a"}})"), "resourceSubscriptions must be at most 256 URIs");
  EXPECT_EQ(listen(R"({"notifications":{"resourceSubscriptions":null}})"), "resourceSubscriptions must be at most 256 URIs");
  EXPECT_EQ(listen(R"({"notifications":{"resourceSubscriptions":["a",1]}})"), "resourceSubscriptions must be URIs");
  EXPECT_EQ(listen(R"({"notifications":{"resourceSubscriptions":[")" + std::string(4097, 'u') + "\"]}}"),
            "resourceSubscriptions must be URIs");
  EXPECT_EQ(listen("{}"), "subscriptions/listen needs a notifications filter");
  EXPECT_EQ(listen(R"({"notifications":[]})"), "subscriptions/listen needs a notifications filter");
}

TEST(ContentBlocks, JsonForms) {
  EXPECT_EQ(text_of(content_block_json(TextContent{""})), R"({"text":"","type":"text"})");
  EXPECT_EQ(text_of(content_block_json(ImageContent{{}, "image/png"})), R"({"data":"","mimeType":"image/png","type":"image"})");
  EXPECT_EQ(text_of(content_block_json(AudioContent{{1, 2, 3}, "audio/wav"})),
            R"({"data":"AQID","mimeType":"audio/wav","type":"audio"})");
  EXPECT_EQ(text_of(content_block_json(ResourceLinkContent{{"u", "n", {}, {}, {}}})),
            R"({"name":"n","type":"resource_link","uri":"u"})");
  EXPECT_EQ(text_of(resource_contents_json({"u", {}, std::vector<uint8_t>{0xff}})), R"({"blob":"/w==","uri":"u"})");
  EXPECT_EQ(text_of(content_block_json(EmbeddedResourceContent{{"u", "text/plain", std::string("t")}})),
            R"({"resource":{"mimeType":"text/plain","text":"t","uri":"u"},"type":"resource"})");
}

TEST(ResourcesAndPrompts, CheckInOrder) {
  ServerConfig config(test_key(4), "moltravine-tools");
  auto read = [&](std::string_view params, RevisionMode mode) {
    RequestContext context = per_request(params);
    context.mode = mode;
    auto outcome = read_resource(config, std::move(context), 0);
    return std::to_string(outcome.error().code) + " " + outcome.error().message;
  };
  const std::string uri_4096(4096, 'u');
  EXPECT_EQ(read(R"({"uri":""})", RevisionMode::PerRequest), "-32602 resources/read needs a uri");
  EXPECT_EQ(read(R"({"uri":")" + uri_4096 + "\"}", RevisionMode::PerRequest), "-32002 Resource not found");
  EXPECT_EQ(read(R"({"uri":")" + uri_4096 + "u\"}", RevisionMode::PerRequest), "-32602 resources/read needs a uri");
  EXPECT_EQ(read(R"({"uri":"x","requestState":1})", RevisionMode::PerRequest), "-32602 requestState must be a string");
  EXPECT_EQ(read(R"({"uri":"x","requestState":1})", RevisionMode::Handshake), "-32002 Resource not found");
  auto prompt = [&](std::string_view params) { return get_prompt(per_request(params)).error().message; };
  EXPECT_EQ(prompt(R"({"name":3})"), "prompts/get needs a prompt name");
  EXPECT_EQ(prompt(R"({"name":""})"), "Unknown prompt: ");
  EXPECT_EQ(prompt(R"({"name":"p","arguments":[]})"), "arguments must be an object");
  EXPECT_EQ(prompt(R"({"name":"p","arguments":{"a":"x","b":2}})"), "prompt arguments must be strings");
  EXPECT_EQ(prompt(R"({"name":"p","arguments":null})"), "Unknown prompt: p");
}

}  // namespace
}  // namespace moltravine::mcp
