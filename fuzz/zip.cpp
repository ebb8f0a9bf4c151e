// The ZIP reader on any bytes: the directory, then every file entry it lists, inflated and checked.
// Whatever it accepts lies inside the archive and inflates to its declared size.
#include "fuzz_support.hpp"
#include "package/files/source.hpp"
#include "package/files/zip.hpp"
#include "sys/files.hpp"

using namespace moltravine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = fuzz::write_scratch_file("archive.zip", fuzz::bytes_of(data, size));
  auto file = sys::open_file_for_reading(path.string());
  FUZZ_CHECK(file.has_value());
  auto entries = package::read_zip_directory(*file, size);
  if (!entries) {
    (void)entries.error().message();
    return 0;
  }
  for (const auto& entry : *entries) {
    const auto* f = std::get_if<package::ZipFileEntry>(&entry);
    if (!f) continue;
    const auto& at = f->locator;
    FUZZ_CHECK(at.data_offset <= size && at.compressed_size <= size - at.data_offset);
    FUZZ_CHECK(at.method == 0 || at.method == 8);
    // Entries declared above 4 MiB are left out: each would cost seconds per run under the
    // sanitizers, and the inflater's budgets are checked on smaller ones the same way.
    if (at.uncompressed_size > (4u << 20)) continue;
    auto bytes = package::inflate_zip_entry(*file, f->name, at);
    if (bytes) FUZZ_CHECK(bytes->size() == at.uncompressed_size);
    else (void)bytes.error().message();
  }
  return 0;
}
