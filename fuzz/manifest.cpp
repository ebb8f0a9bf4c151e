// The manifest reader on any bytes: a manifest or one ManifestError with its message, and never
// a manifest from more than the manifest's byte limit.
#include "fuzz_support.hpp"
#include "package/manifest/manifest.hpp"

using namespace moltravine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = package::parse_manifest(fuzz::text_of(data, size));
  if (!manifest) {
    (void)manifest.error().message();
    return 0;
  }
  FUZZ_CHECK(size <= package::kManifestMaxBytes);
  FUZZ_CHECK(manifest->strings.size() <= 8);
  // Parsing is a function of the bytes.
  auto again = package::parse_manifest(fuzz::text_of(data, size));
  FUZZ_CHECK(again.has_value() && again->name == manifest->name && again->entry == manifest->entry &&
             again->warnings == manifest->warnings);
  return 0;
}
