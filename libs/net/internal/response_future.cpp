/*
 * Starts a request worker on a fixed 512 KiB stack and wraps its start error and completion
 * receiver into the caller's ResponseFuture.
 */
#include "net/internal/response_future.hpp"

namespace moltravine::net {

ResponseFuture spawn_request_worker(std::string_view thread_name,
                                    std::function<void(core::CompletionSender<HttpResult>)> body) {
  auto [start_error, receiver] = spawn_with_completion<HttpResult>(thread_name, std::move(body), kRequestWorkerStackBytes);
  return ResponseFuture(std::move(start_error), std::move(receiver));
}

}  // namespace moltravine::net
