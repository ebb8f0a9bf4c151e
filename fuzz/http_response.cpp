// The HTTP/1.1 response reader on any bytes: status lines, headers, interim answers, every body
// framing and the byte budget. The first input byte picks the budget; the reader must give the
// same answer whether the bytes arrive one at a time or all at once, and never a body over its
// budget.
#include <algorithm>

#include "fuzz_support.hpp"
#include "net/internal/http1.hpp"

using namespace moltravine;

namespace {

class Feed final : public net::ByteReader {
 public:
  Feed(std::span<const uint8_t> bytes, size_t step) : bytes_(bytes), step_(step) {}
  std::expected<size_t, net::SocketFailure> read(std::span<uint8_t> buffer) override {
    size_t n = std::min({buffer.size(), step_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t step_;
  size_t pos_ = 0;
};

std::string outcome(const std::expected<net::ResponseRead, net::TransportError>& r) {
  if (!r) return net::to_display_text(r.error());
  std::string out = std::to_string(r->response.status) + "|";
  for (const auto& [name, value] : r->response.headers) out += name + ":" + value + "|";
  return out + std::string(r->response.body.begin(), r->response.body.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint64_t budget = uint64_t{in.byte()} * 64;
  auto bytes = in.rest();
  Feed whole(bytes, bytes.size() + 1);
  Feed trickle(bytes, 1);
  auto a = net::read_response(whole, budget, nullptr);
  auto b = net::read_response(trickle, budget, nullptr);
  FUZZ_CHECK(outcome(a) == outcome(b));
  if (a) {
    FUZZ_CHECK(a->response.body.size() <= budget);
    FUZZ_CHECK(a->response.status >= 100 && a->response.status <= 599);
    FUZZ_CHECK(a->response.headers.size() <= 100);
  }
  return 0;
}
