// The JSON parser on any bytes, under the program's default limits. Whatever it accepts, the
// writer writes, and that text parses back to an equal value and writes to the same text.
#include "fuzz_support.hpp"
#include "json/json.hpp"

using namespace moltravine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto limits = json::default_json_limits();
  auto value = json::parse_json_bytes(fuzz::bytes_of(data, size), limits);
  if (!value) {
    FUZZ_CHECK(value.error().offset <= size);
    return 0;
  }
  // Escapes the parser took in two bytes (\b, \f) are written in six, so the written text may be
  // up to three times the read one.
  json::JsonLimits write_limits = limits;
  write_limits.max_bytes = 3 * size + 16;
  auto text = json::write_json(*value, write_limits);
  FUZZ_CHECK(text.has_value());
  auto again = json::parse_json(*text, limits);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *value);
  auto text_again = json::write_json(*again, write_limits);
  FUZZ_CHECK(text_again.has_value() && *text_again == *text);
  return 0;
}
