#include "net/internal/response_future.hpp"

#include <stdexcept>


namespace moltravine::net {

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

ResponseFuture spawn_request_worker(std::string_view thread_name,
                                    std::function<void(core::CompletionSender<HttpResult>)> body) {
  auto [start_error, receiver] = spawn_with_completion<HttpResult>(thread_name, std::move(body), kRequestWorkerStackBytes);
  return ResponseFuture(std::move(start_error), std::move(receiver));
}

}  // namespace moltravine::net
