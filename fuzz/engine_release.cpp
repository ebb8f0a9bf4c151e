// The engine-release files on any bytes: a release manifest (manifest.json) and a release index
// (versions.json, and the web-release lookup in it) are read or refused with a message.
#include "fuzz_support.hpp"
#include "package/web/engine_release.hpp"
#include "package/manifest/manifest.hpp"

using namespace moltravine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint8_t which = in.byte();
  const auto bytes = in.rest();
  if (which & 1) {
    auto manifest = package::read_release_manifest(bytes);
    if (manifest) {
      for (const auto& [name, file] : manifest->files) FUZZ_CHECK(package::is_sha384_sri(file.sha384));
      (void)package::loader_script_sri(manifest->files);
    }
    return 0;
  }
  auto index = package::parse_release_index(bytes);
  const package::ReleaseVersion version{1, 58, 0};
  if (index) {
    (void)package::find_native_runtime(*index, version, 1, 58);
  }
  (void)package::find_web_release(bytes, version, package::release_file_sri(bytes));
  return 0;
}
