// The inflater against zlib on any bytes, as raw DEFLATE, as a zlib stream and as a gzip member:
// both give the same bytes or both refuse. The inflater's result must not depend on the step size.
//
// Where the two may differ on purpose:
// - The inflater's budgets (output, blocks) refuse streams zlib would finish; such runs are not
//   compared.
// - A gzip header CRC is skipped here and checked by zlib, and zlib refuses header flags it does not
//   know; the inflater reads the member's data the same way whatever those header bytes say.
#include <zlib.h>

#include <optional>

#include "base/bytes.hpp"
#include "compress/gzip.hpp"
#include "compress/inflate.hpp"
#include "fuzz_support.hpp"

using namespace moltravine;

namespace {

constexpr uint64_t kMaxOutput = 1 << 20;

enum class Form { Raw, Zlib, Gzip };

struct Outcome {
  std::optional<std::vector<uint8_t>> bytes;  // none: refused
  bool budget = false;                        // refused by a budget zlib does not have
  std::string zlib_message;
};

bool is_budget(compress::InflateError e) {
  return e == compress::InflateError::OutputBudget || e == compress::InflateError::BlockBudget ||
         e == compress::InflateError::InputBudget;
}

compress::InflateBudget budget_for(size_t size) { return {size, kMaxOutput, 0, 4096}; }

Outcome ours(Form form, std::span<const uint8_t> input, uint64_t units) {
  Outcome out;
  if (form == Form::Gzip) {
    auto r = compress::gzip_decompress(input, budget_for(input.size()));
    if (r) out.bytes = std::move(*r);
    else out.budget = is_budget(r.error());
    return out;
  }
  auto shared = base::make_shared_bytes(input);
  auto inflater = form == Form::Zlib ? compress::zlib_open(shared, budget_for(input.size()))
                                     : compress::inflater_new(shared, 0, input.size(), 32768, std::nullopt,
                                                              budget_for(input.size()));
  if (!inflater) {
    out.budget = is_budget(inflater.error());
    return out;
  }
  for (;;) {
    auto step = compress::inflate_step(*inflater, units);
    if (!step) {
      out.budget = is_budget(step.error());
      // Once failed, the same error.
      auto again = compress::inflate_step(*inflater, units);
      FUZZ_CHECK(!again && again.error() == step.error());
      return out;
    }
    FUZZ_CHECK(step->units_used <= units);
    if (step->status == compress::InflateStatus::Done) break;
  }
  auto bytes = compress::take_inflate_output(std::move(*inflater));
  FUZZ_CHECK(bytes.has_value());
  out.bytes = std::move(*bytes);
  return out;
}

Outcome peer(Form form, std::span<const uint8_t> input) {
  Outcome out;
  z_stream z{};
  const int window_bits = form == Form::Raw ? -15 : form == Form::Zlib ? 15 : 31;
  if (inflateInit2(&z, window_bits) != Z_OK) std::abort();
  // One buffer for every run: clearing a megabyte per input would cost more than the decoding.
  static std::vector<uint8_t> output(kMaxOutput + 1);
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = output.data();
  z.avail_out = static_cast<uInt>(output.size());
  const int rc = inflate(&z, Z_FINISH);
  if (z.msg) out.zlib_message = z.msg;
  // A stream that ends before its input does is refused, as is one that needs a dictionary.
  if (rc == Z_STREAM_END && z.avail_in == 0) {
    if (z.total_out > kMaxOutput) out.budget = true;
    else out.bytes.emplace(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(z.total_out));
  } else if (rc == Z_BUF_ERROR && z.avail_out == 0) {
    out.budget = true;  // more output than the cap
  }
  inflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const Form form = static_cast<Form>(in.byte() % 3);
  const uint64_t units = 1 + (in.u32() % 70000);
  const auto input = in.rest();

  const Outcome a = ours(form, input, units);
  const Outcome b = ours(form, input, compress::kInflateStepUnits);
  FUZZ_CHECK(a.bytes == b.bytes);
  const Outcome z = peer(form, input);
  if (a.budget || z.budget) return 0;
  if (form == Form::Gzip && a.bytes && !z.bytes &&
      (z.zlib_message == "header crc mismatch" || z.zlib_message == "unknown header flags set")) {
    return 0;
  }
  if (a.bytes.has_value() != z.bytes.has_value()) {
    std::fprintf(stderr, "form %d: ours %s, zlib %s (%s)\n", static_cast<int>(form), a.bytes ? "accepts" : "refuses",
                 z.bytes ? "accepts" : "refuses", z.zlib_message.c_str());
  }
  FUZZ_CHECK(a.bytes.has_value() == z.bytes.has_value());
  FUZZ_CHECK(a.bytes == z.bytes);
  return 0;
}
