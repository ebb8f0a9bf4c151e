// The string tables check on fuzzed table files, against a manifest (fixed or fuzzed) that names
// them: tables or a clear error, and warnings only on success.
#include "fuzz_support.hpp"
#include "package/manifest/manifest.hpp"
#include "package/manifest/string_tables.hpp"

using namespace moltravine;

namespace {

constexpr std::string_view kManifest =
    "name=Adv\nengine.api=1\nengine.minor=58\nengine.version=1.58.0\nengine.entry=main.js\n"
    "engine.strings=strings/a.json,strings/b.json\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint8_t flags = in.byte();
  std::string manifest_text(kManifest);
  if (flags & 1) manifest_text = std::string(in.text_chunk());
  auto manifest = package::parse_manifest(manifest_text);
  if (!manifest) return 0;
  std::vector<std::pair<std::string, package::Bytes>> files;
  for (size_t i = 0; i < manifest->strings.size(); ++i) {
    const auto bytes = i + 1 == manifest->strings.size() ? in.rest() : in.chunk();
    files.emplace_back(manifest->strings[i], package::Bytes(bytes.begin(), bytes.end()));
  }
  const size_t warnings_before = manifest->warnings.size();
  auto tables = package::check_string_tables(files, *manifest);
  if (!tables) {
    (void)tables.error().message();
    FUZZ_CHECK(manifest->warnings.size() == warnings_before);
    return 0;
  }
  FUZZ_CHECK(tables->locales.size() <= package::kMaxLocales);
  return 0;
}
