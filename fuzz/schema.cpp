// The JSON Schema compiler and validator on fuzzed schema and instance texts: a compiled schema
// or an error, then a validation result. The yes/no answer agrees with the full validation.
#include "fuzz_support.hpp"
#include "json/json.hpp"
#include "schema/schema.hpp"

using namespace moltravine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const auto schema_text = in.text_chunk();
  const auto instance_text = in.rest_text();
  const auto limits = json::default_json_limits();
  auto schema_json = json::parse_json(schema_text, limits);
  if (!schema_json) return 0;
  auto compiled = schema::compile_schema(*schema_json);
  if (!compiled) {
    (void)schema::to_display_text(compiled.error());
    return 0;
  }
  auto instance = json::parse_json(instance_text, limits);
  if (!instance) return 0;
  const auto result = schema::validate_instance(*compiled, *instance);
  FUZZ_CHECK(result.has_value() == schema::is_valid_instance(*compiled, *instance));
  if (!result) FUZZ_CHECK(!result.error().empty());
  return 0;
}
