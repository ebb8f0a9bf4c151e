// The texture compressor on any PNG or WebP bytes in every mode: a KTX2 file exactly when the
// image decodes to sides that are whole 4×4 blocks up to 4096, none for other sizes, and the
// decoder's own error otherwise.
#include "fuzz_support.hpp"
#include "package/textures/internal/image_decode.hpp"
#include "package/textures/internal/image_encoding.hpp"
#include "package/textures/textures.hpp"

using namespace moltravine;

namespace {

// Block compression under the sanitizers is slow; larger images are only decoded.
constexpr uint64_t kMaxCompressedPixels = 128 * 128;

constexpr uint8_t kKtx2Magic[] = {0xAB, 'K', 'T', 'X', ' ', '2', '0', 0xBB, '\r', '\n', 0x1A, '\n'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint8_t options = in.byte();
  const bool is_webp = options & 1;
  const auto mode = static_cast<bc::TextureMode>((options >> 1) % 3);
  const float cutoff = static_cast<float>(in.byte() + 1) / 257.0f;
  const auto bytes = in.rest();
  const std::string_view name = is_webp ? "t.webp" : "t.png";

  auto image = package::decode_image(name, is_webp, bytes);
  if (image && uint64_t{image->width} * image->height > kMaxCompressedPixels) return 0;
  auto ktx2 = package::compress_image(name, is_webp, bytes, mode, cutoff);
  if (!image) {
    FUZZ_CHECK(!ktx2 && ktx2.error() == image.error());
    return 0;
  }
  FUZZ_CHECK(ktx2.has_value());
  const bool blocks = image->width % 4 == 0 && image->height % 4 == 0 && image->width <= 4096 && image->height <= 4096;
  FUZZ_CHECK(ktx2->has_value() == blocks);
  if (*ktx2) FUZZ_CHECK((*ktx2)->size() > sizeof kKtx2Magic && std::equal(kKtx2Magic, kKtx2Magic + 12, (*ktx2)->begin()));
  return 0;
}
