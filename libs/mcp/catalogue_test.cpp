// Paged lists and their cursors, subscription filters, and the empty resource and prompt catalogues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/catalogue.hpp"
#include "mcp/internal/test_support.hpp"

namespace moltravine::mcp {
namespace {

using json::JsonValue;
using namespace test;

// Entry i is the JSON number i, so a page's first and last items show exactly which indexes it
// covers.
std::vector<JsonValue> numbered(size_t count) {
  std::vector<JsonValue> out;
  for (size_t i = 0; i < count; ++i) out.push_back(JsonValue::from_u64(i));
  return out;
}


// Walks 250 entries in pages of 100, feeding each "nextCursor" back in, until a page comes back
// without one.
TEST(PageList, FollowsCursorsThroughEveryEntry) {
  std::vector<std::string> pages;
  JsonValue params = json::JsonObject{};
  for (;;) {
    auto page = page_list(100, 60000, params, "items", numbered(250));
    ASSERT_TRUE(page);
    const JsonValue& items = page->members.at("items");
    // Records each page as "first..last".
    pages.push_back(items.as_array().front().number_text() + ".." + items.as_array().back().number_text());
    EXPECT_EQ(page->cache_scope, "private");
    auto next = page->members.find("nextCursor");
    if (next == page->members.end()) break;
    // The cursor is sent back exactly as it was received, with no re-encoding.
    params = json::JsonObject{{"cursor", next->second}};
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"0..99", "100..199", "200..249"}));
  EXPECT_EQ(page_cursor(100), b64("offset:100"));
}

// Every case pages 5 entries with a page size of 3, so a full page has three items and only a
// start of 3 or more reaches the end.
TEST(PageList, CursorsAreCheckedStrictly) {
  struct Case {
    std::string cursor_json;
    std::string page;  // "items" member and "nextCursor" presence, or "Invalid cursor"
  };
  const std::string invalid = "Invalid cursor";
  // "+0003" parses to 3 and gives [3,4]. 5 equals the entry count and gives an empty last page. 6
  // is past the end. 18446744073709551616 exceeds the largest uint64_t, so the number parse fails.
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
      // Every rejected cursor uses the invalid-params code, not a code of its own.
      EXPECT_EQ(page.error().code, kInvalidParams);
    }
  }
  // A page size of 0 behaves as 1: only the first of two entries comes back, with a next cursor.
  auto zero_size = page_list(0, 1, parse("{}"), "items", numbered(2));
  EXPECT_EQ(text_of(zero_size->members.at("items")), "[0]");
}


TEST(ListenSubscriptions, ChecksTheFilter) {
  // Returns the acknowledgement text on success and the error message otherwise. The id 3 is
  // echoed under the subscription id in `_meta`.
  auto listen = [](std::string_view params) {
    auto s = listen_subscriptions(parse("3"), parse(params));
    return s ? text_of(subscription_acknowledgement(*s)) : s.error().message;
  };
  std::string uris_256 = "[";
  // Builds 256 empty strings. `listen_subscriptions` checks only the type and length of each URI,
  // so these are accepted.
  for (int i = 0; i < 256; ++i) uris_256 += std::string(i ? "," : "") + "\"\"";
  // "promptsListChanged" is the string "true", not a boolean, so it is dropped and only
  // toolsListChanged is acknowledged.
  EXPECT_EQ(listen(R"({"notifications":{"toolsListChanged":true,"promptsListChanged":"true"}})"),
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":)"
            R"({"_meta":{"io.modelcontextprotocol/subscriptionId":3},"notifications":{"toolsListChanged":true}}})");
  EXPECT_EQ(listen(R"({"notifications":{"resourceSubscriptions":["a","b"]}})"),
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":)"
            R"({"_meta":{"io.modelcontextprotocol/subscriptionId":3},"notifications":{"resourceSubscriptions":["a","b"]}}})");
  EXPECT_TRUE(listen_subscriptions(parse("1"), parse(R"({"notifications":{"resourceSubscriptions":)" + uris_256 + "]}}")));
  // A 257th URI exceeds `kMaxResourceSubscriptions`.
  EXPECT_EQ(listen(R"({"notifications":{"resourceSubscriptions":)" + uris_256 + ",\"\"]}}"),
            "resourceSubscriptions must be at most 256 URIs");
  // A non-array value gets the same message as an oversized list because both fail one combined
  // check.
  EXPECT_EQ(listen(R"({"notifications":{"resourceSubscriptions":"a"}})"), "resourceSubscriptions must be at most 256 URIs");
  EXPECT_EQ(listen(R"({"notifications":{"resourceSubscriptions":null}})"), "resourceSubscriptions must be at most 256 URIs");
  EXPECT_EQ(listen(R"({"notifications":{"resourceSubscriptions":["a",1]}})"), "resourceSubscriptions must be URIs");
  // 4097 bytes is one past `kMaxUriBytes`.
  EXPECT_EQ(listen(R"({"notifications":{"resourceSubscriptions":[")" + std::string(4097, 'u') + "\"]}}"),
            "resourceSubscriptions must be URIs");
  EXPECT_EQ(listen("{}"), "subscriptions/listen needs a notifications filter");
  // An array is not an object, so it counts as a missing filter.
  EXPECT_EQ(listen(R"({"notifications":[]})"), "subscriptions/listen needs a notifications filter");
}


// `read_resource` checks the uri first, then the request state, and only then answers "Resource
// not found".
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
  // A uri of exactly 4096 bytes passes the length check; one more byte fails it.
  EXPECT_EQ(read(R"({"uri":")" + uri_4096 + "\"}", RevisionMode::PerRequest), "-32002 Resource not found");
  EXPECT_EQ(read(R"({"uri":")" + uri_4096 + "u\"}", RevisionMode::PerRequest), "-32602 resources/read needs a uri");
  // The same params fail the request-state check in per-request mode, but reach "Resource not
  // found" in handshake mode.
  EXPECT_EQ(read(R"({"uri":"x","requestState":1})", RevisionMode::PerRequest), "-32602 requestState must be a string");
  EXPECT_EQ(read(R"({"uri":"x","requestState":1})", RevisionMode::Handshake), "-32002 Resource not found");
  auto prompt = [&](std::string_view params) { return get_prompt(per_request(params)).error().message; };
  EXPECT_EQ(prompt(R"({"name":3})"), "prompts/get needs a prompt name");
  // An empty name is still a string, so it passes the checks and is reported as unknown.
  EXPECT_EQ(prompt(R"({"name":""})"), "Unknown prompt: ");
  EXPECT_EQ(prompt(R"({"name":"p","arguments":[]})"), "arguments must be an object");
  EXPECT_EQ(prompt(R"({"name":"p","arguments":{"a":"x","b":2}})"), "prompt arguments must be strings");
  // Null arguments are treated like absent ones.
  EXPECT_EQ(prompt(R"({"name":"p","arguments":null})"), "Unknown prompt: p");
}


}  // namespace
}  // namespace moltravine::mcp
