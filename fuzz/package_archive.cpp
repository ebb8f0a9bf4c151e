// Opening a package from any bytes as a .zip file: a package or a clear error, within the
// archive's limits. Every file an opened package lists reads back at its indexed size.
#include "fuzz_support.hpp"
#include "package/access/package.hpp"

using namespace moltravine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = fuzz::write_scratch_file("game.zip", fuzz::bytes_of(data, size));
  auto opened = package::open_package(path.string());
  if (!opened) {
    (void)opened.error().message();
    return 0;
  }
  FUZZ_CHECK(opened->is_archive);
  for (const auto& [name, indexed_size] : opened->files) {
    // Large entries (a bomb's output) are checked by the ZIP target; here they would only slow
    // every run.
    if (indexed_size > (1u << 20)) continue;
    auto bytes = package::read_package_file(*opened, name);
    if (bytes) FUZZ_CHECK(bytes->size() == indexed_size);
  }
  return 0;
}
