// The remote index reader on any bytes: an index or a clear error. What it accepts, the writer
// writes, and that text reads back to the same index.
#include "fuzz_support.hpp"
#include "package/web/remote_index.hpp"

using namespace moltravine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto index = package::read_remote_index(fuzz::text_of(data, size));
  if (!index) {
    (void)index.error().message();
    return 0;
  }
  const std::string text = package::write_remote_index(index->files, index->pieces);
  auto back = package::read_remote_index(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->files == index->files);
  FUZZ_CHECK(back->pieces == index->pieces);
  FUZZ_CHECK(package::write_remote_index(back->files, back->pieces) == text);
  return 0;
}
