#pragma once
// Request workers: each a detached thread of its own that holds the sending side of a one-shot
// completion, whose receiving side is the caller's `ResponseFuture` (net/http.hpp).

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/oneshot.hpp"
#include "net/http.hpp"
#include "sys/thread.hpp"

namespace moltravine::net {

// Starts `body` on a detached thread named `thread_name` with a stack of `stack_bytes` (0: the
// system's default), handing it the sending side of a new completion. Gives the receiving side,
// and the system's text when the thread could not start (the sender is then dropped unused).
template <typename T>
std::pair<std::optional<std::string>, core::CompletionReceiver<T>> spawn_with_completion(
    std::string_view thread_name, std::function<void(core::CompletionSender<T>)> body, size_t stack_bytes = 0) {
  auto [sender, receiver] = core::make_completion<T>();
  // The sender travels in a shared box so that a refused start drops it here.
  auto box = std::make_shared<core::CompletionSender<T>>(std::move(sender));
  auto started = sys::spawn_detached_thread(thread_name, stack_bytes, [box, body = std::move(body)]() mutable {
    auto mine = std::move(*box);
    box.reset();
    body(std::move(mine));
  });
  if (!started) return {started.error(), std::move(receiver)};
  return {std::nullopt, std::move(receiver)};
}

// The stack of a request worker. A worker starts per request, so its stack is a fixed size well
// above what one exchange uses (a few record buffers, the handshake and chain checks) and far
// below the system's default of several megabytes, which costs memory mapping and page faults on
// every start.
inline constexpr size_t kRequestWorkerStackBytes = 512u << 10;

// A request worker, on a stack of `kRequestWorkerStackBytes`, and the future of its result.
ResponseFuture spawn_request_worker(std::string_view thread_name,
                                    std::function<void(core::CompletionSender<HttpResult>)> body);

}  // namespace moltravine::net
