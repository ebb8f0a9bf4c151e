#include "sdk/response_future.hpp"

#include <memory>
#include <stdexcept>

#include "sys/thread.hpp"

namespace moltravine::sdk {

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
  auto [sender, receiver] = core::make_completion<HttpResult>();
  // The sender travels in a shared box so that a refused start drops it here, telling nobody.
  auto box = std::make_shared<core::CompletionSender<HttpResult>>(std::move(sender));
  auto started = sys::spawn_detached_thread(thread_name, 0, [box, body = std::move(body)]() mutable {
    auto mine = std::move(*box);
    box.reset();
    body(std::move(mine));
  });
  if (!started) return ResponseFuture(started.error(), std::move(receiver));
  return ResponseFuture(std::nullopt, std::move(receiver));
}

}  // namespace moltravine::sdk
