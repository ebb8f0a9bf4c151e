// The ustar reader on any bytes. What it accepts, the writer writes again, and that archive reads
// back to the same entries (the mode as the writer keeps it).
#include "compress/tar.hpp"
#include "fuzz_support.hpp"

using namespace moltravine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint64_t max_total = in.u32();
  const auto archive = in.rest();
  auto entries = compress::read_tar(archive, max_total);
  if (!entries) {
    (void)compress::archive_error_message(entries.error());
    return 0;
  }
  uint64_t total = 0;
  for (auto& entry : *entries) {
    total += entry.data.size();
    // A path may keep the trailing '/' it was read with; the writer takes plain paths only.
    while (!entry.path.empty() && entry.path.back() == '/') entry.path.pop_back();
    entry.mode &= 07777;
  }
  FUZZ_CHECK(total <= max_total);
  auto written = compress::write_tar(*entries);
  if (!written) return 0;
  auto back = compress::read_tar(*written, max_total);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *entries);
  return 0;
}
