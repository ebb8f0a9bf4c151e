// The base64 reader on any text: bytes or nothing. What it accepts is the writer's layout (only
// the unused low bits of a padded last group may differ), so writing the bytes gives text of the
// same length that reads back to the same bytes; and every byte string survives the writer and
// the reader.
#include "crypto/base64.hpp"
#include "fuzz_support.hpp"

using namespace moltravine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text_of(data, size);
  if (auto bytes = crypto::base64_decode(text)) {
    const std::string written = crypto::to_base64(*bytes);
    FUZZ_CHECK(written.size() == text.size());
    FUZZ_CHECK(written.substr(0, written.size() >= 4 ? written.size() - 4 : 0) ==
               text.substr(0, text.size() >= 4 ? text.size() - 4 : 0));
    FUZZ_CHECK(crypto::base64_decode(written) == bytes);
  }
  auto back = crypto::base64_decode(crypto::to_base64(fuzz::bytes_of(data, size)));
  FUZZ_CHECK(back.has_value() && back->size() == size && std::equal(back->begin(), back->end(), data));
  return 0;
}
