/*
 * Drives one McpSession line by line through handle_line and checks, through SessionTestAccess,
 * the state it keeps: the revision agreed by initialize, the subscription list as listens and
 * cancels arrive, and the input-schema cache after repeated tool listings. Answers go to a
 * BufferWriter whose text is searched at the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "mcp/internal/session_test_access.hpp"
#include "mcp/session.hpp"
#include "mcp/internal/test_support.hpp"

namespace moltravine::mcp {
namespace {

using internal::SessionTestAccess;
using test::BufferWriter;
using test::GatedTools;

std::array<uint8_t, 32> kKey{};

TEST(Session, KeepsTheAgreedRevisionAndSubscriptions) {
  ServerConfig config(kKey, "moltravine-tools");
  GatedTools tools;
  tools.release();
  tools.release();
  BufferWriter writer;
  McpSession session(config, tools, writer);
  // Each listen is dispatched only in PerRequest mode, which this _meta block is expected to
  // select.
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  // The second initialize has a non-string protocol version; the check below shows it leaves the
  // first agreed revision in place.
  for (std::string_view line : {
           R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
           R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":5}})",
       }) {
    ASSERT_TRUE(session.handle_line(line));
  }
  EXPECT_EQ(SessionTestAccess::agreed_revision(session), "2025-03-26");
  // The third listen reuses id "s", so it replaces the first: the list ends with id 3, then the
  // new "s" entry.
  for (std::string line : {
           R"({"jsonrpc":"2.0","id":"s","method":"subscriptions/listen","params":{"notifications":{},)" + meta + "}}",
           R"({"jsonrpc":"2.0","id":3,"method":"subscriptions/listen","params":{"notifications":{},)" + meta + "}}",
           R"({"jsonrpc":"2.0","id":"s","method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true},)" + meta + "}}",
       }) {
    ASSERT_TRUE(session.handle_line(line));
  }
  ASSERT_EQ(SessionTestAccess::subscriptions(session).size(), 2u);
  EXPECT_EQ(SessionTestAccess::subscriptions(session)[0].request_id, json::JsonValue(json::JsonNumber{"3"}));
  EXPECT_TRUE(SessionTestAccess::subscriptions(session)[1].tools_list_changed);
  // Cancelling "s" drops its subscription.
  ASSERT_TRUE(session.handle_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"s"}})"));
  ASSERT_EQ(SessionTestAccess::subscriptions(session).size(), 1u);
  ASSERT_TRUE(session.handle_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"3"}})"));
  EXPECT_EQ(SessionTestAccess::subscriptions(session).size(), 1u);  // "3" is not 3

  // A second tools/list compiles nothing again.
  ASSERT_TRUE(session.handle_line(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"));
  ASSERT_TRUE(session.handle_line(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})"));
  EXPECT_EQ(SessionTestAccess::cached_input_schemas(session), 1u);
  const std::string out = writer.text();
  // The expected text also fixes the member order of the written answer: id, jsonrpc, result.
  EXPECT_NE(out.find(R"({"id":5,"jsonrpc":"2.0","result":{"tools":[{"annotations")"), std::string::npos) << out;
}

}  // namespace
}  // namespace moltravine::mcp
