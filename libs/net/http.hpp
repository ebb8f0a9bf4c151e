#pragma once
// HTTP as values, for the layers above the transports: the request, the response, the error of a
// failed exchange, and the future of a request's result.
//
// Each request runs on a worker thread of its own, which sends exactly one result; the caller
// polls the future for it. A worker that ends without sending (an internal fault unwound its
// stack) makes the future finish with "worker stopped"; a worker that could not start, with the
// system's text. Dropping the future never waits: the worker runs to its end and its result is
// discarded. Workers run detached; nothing joins them.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/oneshot.hpp"

namespace moltravine::net {

enum class HttpMethod : uint8_t { Get = 0, Post = 1, Put = 2, Patch = 3, Delete = 4 };

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request body: immutable bytes shared by every copy of the request, so that a request kept
// for another attempt never copies a large upload.
class RequestBody {
 public:
  RequestBody() = default;
  RequestBody(std::vector<uint8_t> bytes) : bytes_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}
  explicit RequestBody(std::shared_ptr<const std::vector<uint8_t>> bytes) : bytes_(std::move(bytes)) {}

  std::span<const uint8_t> bytes() const { return bytes_ ? std::span<const uint8_t>(*bytes_) : std::span<const uint8_t>(); }
  operator std::span<const uint8_t>() const { return bytes(); }
  const uint8_t* data() const { return bytes().data(); }
  size_t size() const { return bytes().size(); }
  bool empty() const { return size() == 0; }
  auto begin() const { return bytes().begin(); }
  auto end() const { return bytes().end(); }

  friend bool operator==(const RequestBody& a, const RequestBody& b) { return std::ranges::equal(a.bytes(), b.bytes()); }
  friend bool operator==(const RequestBody& a, const std::vector<uint8_t>& b) { return std::ranges::equal(a.bytes(), b); }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

struct HttpRequest {
  std::string path{};                        // starts with "/", may carry a query
  HeaderList headers{};                      // the caller's own, written in order
  std::optional<RequestBody> body{};         // absent and empty both send content-length 0
  uint64_t max_response_bytes = 16 * 1024 * 1024;
  bool replayable = false;  // may be sent again on a fresh connection after a reused one failed unanswered
  HttpMethod method = HttpMethod::Get;
};

struct HttpResponse {
  HeaderList headers{};  // arrival order; names trimmed and lower-cased, values trimmed
  std::vector<uint8_t> body{};  // empty when the body went to a BodySink
  uint16_t status = 0;
};

// Receives each piece of a 2xx body as it arrives; bodies of other statuses stay in memory.
using BodySink = std::function<void(std::span<const uint8_t>)>;

struct TransportError {
  enum class Kind : uint8_t { Cancelled, Failed, TooLarge, Unsupported };
  Kind kind = Kind::Failed;
  std::string message;  // for Failed and Unsupported

  static TransportError cancelled() { return {Kind::Cancelled, {}}; }
  static TransportError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  static TransportError too_large() { return {Kind::TooLarge, {}}; }
  static TransportError unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
  friend bool operator==(const TransportError&, const TransportError&) = default;
};
// "request cancelled", "transport failed: {}", "response exceeded its byte budget",
// "transport unavailable: {}".
std::string to_display_text(const TransportError& error);

// The value of the first header whose name is exactly `name` (stored names are lower case).
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

using HttpResult = std::expected<HttpResponse, TransportError>;

class ResponseFuture {
 public:
  ResponseFuture(std::optional<std::string> start_error, core::CompletionReceiver<HttpResult> receiver)
      : start_error_(std::move(start_error)), receiver_(std::move(receiver)) {}

  // The result, or nothing while the worker is still busy (the waker is kept and woken by the
  // worker's send). Polling after the result was given is an internal fault.
  std::optional<HttpResult> poll(const core::Waker& waker);

 private:
  std::optional<std::string> start_error_;
  core::CompletionReceiver<HttpResult> receiver_;
  bool done_ = false;
};

}  // namespace moltravine::net
