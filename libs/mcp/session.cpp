// The session loop: envelope checks, dispatch and the outcome of each message.

#include "mcp/session.hpp"

#include <algorithm>

#include "mcp/catalogue.hpp"
#include "mcp/internal/transport.hpp"
#include "mcp/request_state.hpp"
#include "sys/time.hpp"

namespace moltravine::mcp {

using json::JsonObject;
using json::JsonValue;
using internal::InFlightSlot;

namespace {

// The same principal is handed to negotiate_request_meta for every request this session handles.
constexpr std::string_view kPrincipal = "stdio";

// A string, or an integer that fits 64 signed bits.
bool answerable_id(const JsonValue* id) {
  // A missing id cannot be answered; null, booleans, objects and arrays fail below, and a number
  // is judged on its source text rather than on a converted value.
  if (!id) return false;
  if (id->is_string()) return true;
  const std::string* number = id->if_number_text();
  return number && json::number_text_is_i64(*number);
}

// Lets error answers echo the id only when it is answerable; otherwise they carry a null id.
const JsonValue* answerable_or_null(const JsonValue* id) { return answerable_id(id) ? id : nullptr; }

// Given to request handlers for messages sent while a request runs: it keeps the first write
// failure for handle_line to report after the handler returns, instead of the handler seeing it.
class KeptErrorSink final : public MessageSink {
 public:
  explicit KeptErrorSink(MessageWriter& writer) : writer_(writer) {}
  void send(const JsonValue& message) override {
    // Once a write has failed, later messages are not attempted.
    if (kept_) return;
    if (auto written = write_message(writer_, message); !written) kept_ = std::move(written.error());
  }
  std::optional<IoError>& kept() { return kept_; }

 private:
  MessageWriter& writer_;
  std::optional<IoError> kept_;
};

JsonValue method_not_found(const JsonValue& id, std::string_view method) {
  return jsonrpc_response(&id, jsonrpc_error(kMethodNotFound, "Method not found: " + std::string(method)));
}

// A tool's result as the answer: no cache lifetime, no cache scope.
HandlerResult complete_result(const ToolResult& result) {
  HandlerResult answer;
  // Only the members are filled from the tool result's JSON; the remaining HandlerResult fields
  // keep their defaults.
  answer.members = std::move(tool_result_json(result).as_object());
  return answer;
}

}  // namespace

// The slot is created here and handed out by slot(), so a transport reading ahead can flag the
// request in flight as cancelled.
McpSession::McpSession(const ServerConfig& config, ToolHost& tools, MessageWriter& writer)
    : config_(config), tools_(tools), writer_(writer), slot_(std::make_shared<InFlightSlot>()) {}

std::expected<void, IoError> McpSession::handle_too_large() {
  // The line was never parsed, so the answer carries a null id.
  return write_message(writer_, jsonrpc_response(nullptr, jsonrpc_error(kParseError, "Message too large")));
}

std::expected<void, IoError> McpSession::handle_line(std::string_view text) {
  // Any parse failure, including one from exceeding kIncomingLimits, gets the same Parse error
  // answer with a null id.
  auto parsed = json::parse_json(text, kIncomingLimits);
  if (!parsed) {
    return write_message(writer_, jsonrpc_response(nullptr, jsonrpc_error(kParseError, "Parse error: invalid JSON")));
  }
  // An array is refused whole, without looking at its elements.
  if (parsed->is_array()) {
    return write_message(writer_,
                         jsonrpc_response(nullptr, jsonrpc_error(kInvalidRequest, "Batches are not supported")));
  }
  // A fresh flag for each line, so a cancel aimed at an earlier request cannot carry over to this
  // one.
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  // Only a message with both an id and a method is registered as in flight; a cancellation the
  // transport reads ahead for that id can then set this flag while the handler runs.
  if (const JsonValue* id = parsed->get("id"); id && parsed->get("method")) slot_->set(*id, cancel);
  KeptErrorSink sink(writer_);
  MessageOutcome outcome = outcome_of(std::move(*parsed), sink, cancel);
  // Cleared right after handling, so a cancellation arriving later no longer reaches this
  // request's flag.
  slot_->clear();
  // A failed drain in tools/call is reported first, then a kept sink error; in both cases the
  // outcome is never applied.
  if (drain_failure_) return std::unexpected(std::move(*drain_failure_));
  if (sink.kept()) return std::unexpected(std::move(*sink.kept()));
  return apply(std::move(outcome), cancel);
}

// Checks the envelope in a fixed order: object, version, method, params, then id. Failures before
// the id check answer with the id only when it is answerable, otherwise with null.
McpSession::MessageOutcome McpSession::outcome_of(JsonValue message, MessageSink& sink, const CancelFlag& cancel) {
  if (!message.is_object()) {
    return Respond{jsonrpc_response(nullptr, jsonrpc_error(kInvalidRequest, "Expected a JSON-RPC object"))};
  }
  const JsonValue* id = message.get("id");
  const JsonValue* answer_id = answerable_or_null(id);
  const JsonValue* version = message.get("jsonrpc");
  if (!version || !version->is_string() || version->as_string() != "2.0") {
    return Respond{jsonrpc_response(answer_id, jsonrpc_error(kInvalidRequest, "jsonrpc must be \"2.0\""))};
  }
  const JsonValue* method = message.get("method");
  if (!method || !method->is_string()) {
    // A message with an id, no method and a result or error member is a response from the client
    // and gets no answer.
    if (!method && id && (message.get("result") || message.get("error"))) return Ignore{};
    return Respond{jsonrpc_response(answer_id, jsonrpc_error(kInvalidRequest, "A request needs a method"))};
  }
  // Held by pointer into the message so it can be moved out below without a copy.
  JsonValue* params_member = message.as_object().contains("params") ? &message.as_object().at("params") : nullptr;
  if (params_member && !params_member->is_object()) {
    // A notification with bad params is dropped silently, as notifications are never answered.
    if (!id) return Ignore{};
    return Respond{jsonrpc_response(answer_id, invalid_params_error("params must be an object"))};
  }
  // Missing params behave as an empty object.
  JsonValue params = params_member ? std::move(*params_member) : JsonValue(JsonObject{});
  const std::string& name = method->as_string();
  if (!id) {
    // Only a cancel with an answerable requestId has an effect, e.g. {"requestId":"s"} becomes
    // Cancel with "s"; every other notification is ignored.
    if (name == "notifications/cancelled") {
      const JsonValue* request_id = params.get("requestId");
      if (answerable_id(request_id)) return Cancel{json::clone_json_value(*request_id)};
    }
    return Ignore{};
  }
  // An id such as true gets here and is answered with a null id.
  if (!answer_id) {
    return Respond{jsonrpc_response(nullptr, jsonrpc_error(kInvalidRequest, "The id must be a string or an integer"))};
  }
  // initialize is handled before meta negotiation, which reads agreed_revision_; only a successful
  // agreement yields Initialized, which apply records.
  if (name == "initialize") {
    InitializeAnswer answer = handle_initialize(config_, *id, params);
    if (!answer.agreed_revision) return Respond{std::move(answer.response)};
    return Initialized{std::move(answer.response), std::move(*answer.agreed_revision)};
  }
  // The sink lets handlers send messages while running, and the cancel flag is the one the
  // transport may set.
  auto context = negotiate_request_meta(name, std::move(params), agreed_revision_, kPrincipal, &sink, cancel);
  if (!context) return Respond{jsonrpc_response(id, std::move(context.error()))};
  return dispatch(*id, std::move(*context));
}

McpSession::MessageOutcome McpSession::dispatch(const JsonValue& id, RequestContext context) {
  // Copied out because context may be moved into a handler below.
  const std::string method = context.method;
  const RevisionMode mode = context.mode;
  const bool per_request = mode == RevisionMode::PerRequest;
  // Wraps each handler outcome into the answer through finish_response, with the id and mode
  // captured here.
  auto finish = [&](HandlerOutcome outcome) { return Respond{finish_response(config_, id, mode, std::move(outcome))}; };
  // ping is answered only outside PerRequest mode, and server/discover and subscriptions/listen
  // only in it; any other combination falls through to Method not found.
  if (method == "ping" && !per_request) return finish(HandlerResult{});
  if (method == "tools/list") return finish(list_tools(context.params));
  if (method == "tools/call") {
    // A tool may run for long: earlier answers must not wait for it.
    if (auto drained = writer_.drain(); !drained) {
      // The failure is kept for handle_line to return and the request is dropped, so the tool
      // never runs when earlier answers could not be written.
      drain_failure_ = std::move(drained.error());
      return Ignore{};
    }
    return finish(call_tool(std::move(context)));
  }
  // Prompts, resources and resource templates are paged over an empty list.
  if (method == "prompts/list") return finish(page_list(config_.page_size, config_.ttl_ms, context.params, "prompts", {}));
  if (method == "prompts/get") return finish(get_prompt(context));
  if (method == "resources/list") {
    return finish(page_list(config_.page_size, config_.ttl_ms, context.params, "resources", {}));
  }
  // read_resource receives the current Unix time.
  if (method == "resources/read") return finish(read_resource(config_, std::move(context), sys::unix_time_now()));
  if (method == "resources/templates/list") {
    return finish(page_list(config_.page_size, config_.ttl_ms, context.params, "resourceTemplates", {}));
  }
  if (method == "server/discover" && per_request) return finish(discover_server(config_));
  if (method == "subscriptions/listen" && per_request) {
    auto subscription = listen_subscriptions(id, context.params);
    if (!subscription) return Respond{jsonrpc_response(&id, std::move(subscription.error()))};
    // The subscription is recorded only in apply, after its acknowledgement is written.
    return Subscribe{std::move(*subscription)};
  }
  return Respond{method_not_found(id, method)};
}

HandlerOutcome McpSession::list_tools(const JsonValue& params) {
  // Rebuilt from the tool host on every call; caches_ lets later listings reuse compiled schemas,
  // as the test checks by counting them.
  std::vector<ToolDescriptor> registry = build_tool_registry(caches_, tools_.list_public_tools());
  std::vector<JsonValue> entries;
  entries.reserve(registry.size());
  for (const ToolDescriptor& tool : registry) entries.push_back(tool_entry_json(tool));
  return page_list(config_.page_size, config_.ttl_ms, params, "tools", std::move(entries));
}

HandlerOutcome McpSession::call_tool(RequestContext context) {
  // Checks run in order: name, arguments, lookup, input schema, request state, then the call; each
  // failure stops before the later steps.
  const JsonValue* name_member = context.params.get("name");
  if (!name_member || !name_member->is_string()) {
    return std::unexpected(invalid_params_error("tools/call needs a tool name"));
  }
  const std::string name = name_member->as_string();
  // The arguments are judged before the tool is looked up.
  JsonValue arguments = JsonObject{};
  // An absent or null arguments member counts as an empty object; the given one is cloned because
  // params stays in context, which is passed on.
  if (const JsonValue* given = context.params.get("arguments"); given && !given->is_null()) {
    if (!given->is_object()) return std::unexpected(invalid_params_error("arguments must be an object"));
    arguments = json::clone_json_value(*given);
  }
  std::vector<ToolDescriptor> registry = build_tool_registry(caches_, tools_.list_public_tools());
  auto found = std::ranges::find(registry, name, &ToolDescriptor::name);
  // An unknown tool is a protocol error, while bad arguments below become a tool result marked as
  // an error.
  if (found == registry.end()) return std::unexpected(invalid_params_error("Unknown tool: " + name));
  const ToolDescriptor tool = std::move(*found);
  registry.clear();

  // A schema that fails its check is a server fault and answers as an internal error.
  auto input_schema = check_input_schema(caches_, tool);
  if (!input_schema) return std::unexpected(internal_error(std::move(input_schema.error())));
  // Invalid arguments are answered as a normal result with is_error set, one validation error per
  // line.
  if (auto valid = schema::validate_instance(**input_schema, arguments); !valid) {
    std::vector<std::string> lines = render_validation_errors(valid.error());
    ToolResult refused = text_tool_result("Invalid arguments for " + name + ":\n" + join_lines(lines));
    refused.is_error = true;
    return complete_result(refused);
  }

  // The same fingerprint goes to check_request_state and to build_input_required.
  const std::string fingerprint = request_fingerprint("tools/call", name, arguments);
  const uint64_t now = sys::unix_time_now();
  // A copy is kept because context is moved into check_request_state, yet build_input_required
  // still needs it.
  RequestContext kept = context;
  auto admitted = check_request_state(config_, std::move(context), fingerprint, now);
  if (!admitted) return std::unexpected(std::move(admitted.error()));

  // The tool gets the cancel flag returned by check_request_state.
  auto outcome = tools_.call_public_tool(name, arguments, admitted->cancel_flag);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (auto* required = std::get_if<InputRequired>(&*outcome)) {
    return build_input_required(config_, kept, admitted->form_elicitation, "tools/call", fingerprint,
                                std::move(*required), now);
  }
  ToolResult& result = std::get<ToolResult>(*outcome);
  // Output is checked only for a tool with an output schema and a result that is not an error;
  // missing structured content then fails like a mismatch.
  if (tool.output_schema && !result.is_error) {
    auto output_schema = check_output_schema(caches_, name, *tool.output_schema);
    if (!output_schema) return std::unexpected(internal_error(std::move(output_schema.error())));
    if (!result.structured_content || !schema::is_valid_instance(**output_schema, *result.structured_content)) {
      return std::unexpected(internal_error(name + " returned a result that does not match its output schema"));
    }
  }
  return complete_result(result);
}

std::expected<void, IoError> McpSession::apply(MessageOutcome outcome, const CancelFlag& cancel) {
  // Matches request ids by JSON equality, so "3" and 3 differ.
  auto drop_subscriptions_of = [&](const JsonValue& id) {
    std::erase_if(subscriptions_, [&](const Subscription& s) { return json::json_value_eq(s.request_id, id); });
  };
  if (auto* respond = std::get_if<Respond>(&outcome)) {
    // A cancelled request gets no answer at all, whatever its handler made of it.
    if (cancel->load()) return {};
    return write_message(writer_, respond->message);
  }
  if (auto* initialized = std::get_if<Initialized>(&outcome)) {
    // Stored before the write, so the revision holds even when writing the answer fails.
    agreed_revision_ = std::move(initialized->revision);
    return write_message(writer_, initialized->message);
  }
  if (auto* subscribe = std::get_if<Subscribe>(&outcome)) {
    auto written = write_message(writer_, subscription_acknowledgement(subscribe->subscription));
    // A subscription whose acknowledgement fails to write is not recorded.
    if (!written) return written;
    // Listening again with the same request id replaces the earlier subscription, leaving at most
    // one per id; the new one goes last.
    drop_subscriptions_of(subscribe->subscription.request_id);
    subscriptions_.push_back(std::move(subscribe->subscription));
    return {};
  }
  // Cancel only drops subscriptions here; a running request is flagged through the slot instead.
  if (auto* cancelled = std::get_if<Cancel>(&outcome)) drop_subscriptions_of(cancelled->id);
  return {};
}

std::expected<void, IoError> McpSession::serve(MessageReader& input) {
  std::deque<InputItem> items;
  for (;;) {
    // Every answer is out before the session waits for more input.
    if (auto drained = drain(); !drained) return drained;
    // Blocks until items arrive or the input ends; each batch is handled fully, in order, before
    // the next wait.
    input.receive_all(items);
    while (!items.empty()) {
      InputItem item = std::move(items.front());
      items.pop_front();
      std::expected<void, IoError> handled;
      if (auto* line = std::get_if<LineItem>(&item)) {
        handled = handle_line(line->text);
      } else if (std::holds_alternative<TooLargeItem>(item)) {
        handled = handle_too_large();
      } else {
        // The end item drains the remaining answers, and that result ends the session.
        return drain();
      }
      if (!handled) return handled;
    }
  }
}

}  // namespace moltravine::mcp
