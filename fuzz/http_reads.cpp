// libFuzzer target: the HTTP/1.1 response reader under the reads a real connection makes: pieces
// of random sizes, a body sink, a read that fails, a stream that ends early; `reusable` checked
// against what the bytes allow.
//
// Input: the budget byte (64-byte steps), a byte of options (bit 0: a body sink; bits 1-2: 0
// nothing injected, 1 a read failure, 2 an early end), the 16-bit position of the failure or end,
// a 32-bit seed for the read sizes, then the bytes the server sends.
//
// The reference is one reader that gets everything at once without a sink; a trickle reader (one
// byte per read) never reads past what the response needs, so the bytes it took are the
// response's length. Checked: the same answer whatever the read sizes, with 2xx bodies in the
// sink instead of in memory; a failure after the response is complete changes nothing, one before
// it fails the read with its text unless it came among the trailers (then the answer is that of
// the stream ending there); an early end equals the shortened input; reusable only for a
// keep-alive answer with a framed body, and after random reads only when nothing past the
// response was read.
#include <algorithm>

#include "fuzz_support.hpp"
#include "net/internal/http1.hpp"

using namespace moltravine;

namespace {

class Feed final : public net::ByteReader {
 public:
  Feed(std::span<const uint8_t> bytes, uint32_t seed, size_t fixed_step = 0)
      : bytes_(bytes), state_(seed | 1), fixed_(fixed_step) {}
  std::expected<size_t, net::SocketFailure> read(std::span<uint8_t> buffer) override {
    if (fail_at && pos_ >= *fail_at) return std::unexpected(net::SocketFailure{net::TransportFailure::System, "injected"});
    size_t step = fixed_;
    if (step == 0) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      step = 1 + state_ % (state_ & 0x100 ? 8192 : 17);
    }
    size_t end = bytes_.size();
    if (fail_at) end = std::min<size_t>(end, *fail_at);
    size_t n = std::min({buffer.size(), step, end - pos_});
    std::copy_n(bytes_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  size_t delivered() const { return pos_; }
  std::optional<size_t> fail_at;

 private:
  std::span<const uint8_t> bytes_;
  uint32_t state_;
  size_t fixed_;
  size_t pos_ = 0;
};

std::string outcome(const std::expected<net::ResponseRead, net::TransportError>& r, const std::vector<uint8_t>& sunk) {
  if (!r) return net::to_display_text(r.error());
  std::string out = std::to_string(r->response.status) + "|";
  for (const auto& [name, value] : r->response.headers) out += name + ":" + value + "|";
  out += std::string(r->response.body.begin(), r->response.body.end());
  return out + std::string(sunk.begin(), sunk.end());
}

bool asks_close(const net::HeaderList& headers) {
  auto value = net::find_header(headers, "connection");
  if (!value) return false;
  std::string v(*value);
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = 0;
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    std::string item = v.substr(start, comma - start);
    const auto b = item.find_first_not_of(" \t");
    const auto e = item.find_last_not_of(" \t");
    if (b != std::string::npos && item.substr(b, e - b + 1) == "close") return true;
    start = comma + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint64_t budget = uint64_t{in.byte()} * 64;
  const uint8_t options = in.byte();
  const size_t position = size_t{in.byte()} << 8 | in.byte();
  const uint32_t seed = in.u32();
  const auto bytes = in.rest();
  const bool with_sink = options & 1;
  const unsigned inject = (options >> 1) % 3;

  Feed whole(bytes, 0, bytes.size() + 1);
  const auto reference = net::read_response(whole, budget, nullptr);
  Feed trickle(bytes, 0, 1);
  const auto exact = net::read_response(trickle, budget, nullptr);
  const size_t needed = trickle.delivered();
  FUZZ_CHECK(outcome(reference, {}) == outcome(exact, {}));

  std::vector<uint8_t> sunk;
  size_t pieces = 0;
  const net::BodySink sink = [&](std::span<const uint8_t> piece) {
    FUZZ_CHECK(!piece.empty() && piece.size() <= 16384);
    sunk.insert(sunk.end(), piece.begin(), piece.end());
    ++pieces;
  };
  Feed feed(bytes, seed);
  if (inject == 1) feed.fail_at = position;
  const std::span<const uint8_t> shortened = bytes.first(std::min(position, bytes.size()));
  Feed cut(inject == 2 ? shortened : bytes, seed);
  net::ByteReader& reader = inject == 2 ? static_cast<net::ByteReader&>(cut) : feed;
  const auto got = net::read_response(reader, budget, with_sink ? &sink : nullptr);

  if (got) {
    const bool success = got->response.status >= 200 && got->response.status <= 299;
    if (with_sink && success) FUZZ_CHECK(got->response.body.empty());
    if (!with_sink || !success) FUZZ_CHECK(pieces == 0);
    FUZZ_CHECK(got->response.body.size() + sunk.size() <= budget);
  }
  if (inject == 0) {
    FUZZ_CHECK(outcome(got, sunk) == outcome(reference, {}));
  } else if (inject == 1) {
    Feed prefix(shortened, 0, shortened.size() + 1);
    const auto before_failure = net::read_response(prefix, budget, nullptr);
    if (position >= needed) {
      // The response was complete before the failing read; unless the reader looked past it.
      if (got) FUZZ_CHECK(outcome(got, sunk) == outcome(exact, {}));
    } else if (got) {
      // Only a failure among the trailers ends a response without an error: as if the stream
      // had ended there, and the connection is not reused.
      FUZZ_CHECK(outcome(got, sunk) == outcome(before_failure, {}) && !got->reusable);
    } else {
      FUZZ_CHECK(net::to_display_text(got.error()).ends_with("injected") || !exact || !before_failure);
    }
  } else {
    Feed shortened_whole(shortened, 0, shortened.size() + 1);
    const auto expected = net::read_response(shortened_whole, budget, nullptr);
    FUZZ_CHECK(outcome(got, sunk) == outcome(expected, {}));
  }

  if (exact && exact->reusable) {
    FUZZ_CHECK(!asks_close(exact->response.headers) && exact->response.status != 101);
    // A framed body: the stream's end did not delimit it.
    FUZZ_CHECK(net::find_header(exact->response.headers, "content-length") ||
               net::find_header(exact->response.headers, "transfer-encoding") ||
               exact->response.status == 204 || exact->response.status == 304);
  }
  if (inject == 0 && got) {
    // Random reads can only lose reusability, by reading past the response.
    if (got->reusable) FUZZ_CHECK(exact->reusable && feed.delivered() == needed);
    if (exact->reusable && feed.delivered() == needed) FUZZ_CHECK(got->reusable);
  }
  return 0;
}
