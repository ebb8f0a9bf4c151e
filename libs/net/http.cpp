#include "net/http.hpp"

#include <stdexcept>

namespace moltravine::net {

std::string to_display_text(const TransportError& error) {
  switch (error.kind) {
    case TransportError::Kind::Cancelled: return "request cancelled";
    case TransportError::Kind::Failed: return "transport failed: " + error.message;
    case TransportError::Kind::TooLarge: return "response exceeded its byte budget";
    case TransportError::Kind::Unsupported: return "transport unavailable: " + error.message;
  }
  return {};
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

std::optional<HttpResult> ResponseFuture::poll(const core::Waker& waker) {
  if (done_) throw std::logic_error("response future polled after completion");
  if (start_error_) {
    done_ = true;
    return HttpResult(std::unexpected(TransportError::failed(*start_error_)));
  }
  auto polled = receiver_.poll(waker);
  using State = core::CompletionPoll<HttpResult>::State;
  if (polled.state == State::Pending) return std::nullopt;
  done_ = true;
  if (polled.state == State::NoValue) return HttpResult(std::unexpected(TransportError::failed("worker stopped")));
  return std::move(*polled.value);
}

}  // namespace moltravine::net
