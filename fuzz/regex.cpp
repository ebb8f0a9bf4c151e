// The schema regex compiler on any pattern, and the matcher on any text: a program within the
// instruction cap or a refusal, and a match that ends. Matching is a function of its inputs.
#include "fuzz_support.hpp"
#include "schema/regex.hpp"

using namespace moltravine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const auto pattern = in.text_chunk();
  const auto text = in.rest_text();
  auto regex = schema::build_schema_regex(pattern);
  if (!regex) return 0;
  const bool first = schema::regex_match(*regex, text);
  FUZZ_CHECK(schema::regex_match(*regex, text) == first);
  return 0;
}
