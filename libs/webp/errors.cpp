#include "base/format.hpp"
#include "webp/webp.hpp"

namespace moltravine::webp {

std::string webp_error_display(const WebpError& error) {
  switch (error.kind) {
    case WebpErrorKind::InvalidBudget: return "WebP work budget must be positive";
    case WebpErrorKind::Budget: return base::format("WebP {} budget exceeded", error.reason);
    case WebpErrorKind::Allocation: return "WebP allocation failed";
    case WebpErrorKind::NotWebp: return "not a WebP file";
    case WebpErrorKind::Truncated: return "WebP data is truncated";
    case WebpErrorKind::Container: return base::format("invalid WebP container: {}", error.reason);
    case WebpErrorKind::Unsupported: return base::format("unsupported WebP feature: {}", error.reason);
    case WebpErrorKind::Lossy: return base::format("invalid lossy WebP data: {}", error.reason);
    case WebpErrorKind::Lossless: return base::format("invalid lossless WebP data: {}", error.reason);
    case WebpErrorKind::Alpha: return base::format("invalid WebP alpha data: {}", error.reason);
    case WebpErrorKind::Animation: return base::format("invalid WebP animation: {}", error.reason);
    case WebpErrorKind::NotFinished: return "WebP decoding has not finished";
  }
  return "WebP error";
}

std::expected<void, WebpError> WorkBudget::charge(std::uint64_t bytes) {
  used = used > UINT64_MAX - bytes ? UINT64_MAX : used + bytes;
  if (used > limit) return std::unexpected(WebpError{WebpErrorKind::Budget, "working"});
  return {};
}

void WorkBudget::refund(std::uint64_t bytes) { used = used > bytes ? used - bytes : 0; }

WebpLimits texture_webp_limits() {
  return WebpLimits{16777216, 65536, 16384, 16777216, 8589934592ull, 201326592};
}

}  // namespace moltravine::webp
