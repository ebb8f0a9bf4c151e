// The WebP decoder against libwebp on any bytes, under the limits the program uses for package
// textures: where both decode, the same RGBA pixels. The result must not depend on the step size.
//
// Not compared: animations (libwebp's still-image decoder refuses them; ours places the first
// frame on its canvas) and files ours refuses, since its limits and checks are the program's.
// A still image whose VP8X header clears the alpha flag keeps its pixels opaque here, whatever an
// ALPH chunk says, where libwebp applies the chunk: there only the colours are compared.
#include <webp/decode.h>

#include "fuzz_support.hpp"
#include "webp/webp.hpp"

using namespace moltravine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint64_t units = 1 + in.u32() % 200000;
  const auto body = in.rest();
  auto input = std::make_shared<const std::vector<uint8_t>>(body.begin(), body.end());
  const auto limits = webp::texture_webp_limits();

  auto ours = webp::decode_webp(input, limits, units);
  auto stepped = webp::decode_webp(input, limits, 65536);
  FUZZ_CHECK(ours.has_value() == stepped.has_value());
  if (!ours) {
    FUZZ_CHECK(ours.error() == stepped.error());
    (void)webp::webp_error_display(ours.error());
    return 0;
  }
  FUZZ_CHECK(ours->width == stepped->width && ours->height == stepped->height && ours->rgba == stepped->rgba);
  FUZZ_CHECK(ours->rgba.size() == uint64_t{ours->width} * ours->height * 4);

  WebPBitstreamFeatures features;
  if (WebPGetFeatures(body.data(), body.size(), &features) != VP8_STATUS_OK || features.has_animation) return 0;
  int width = 0, height = 0;
  uint8_t* theirs = WebPDecodeRGBA(body.data(), body.size(), &width, &height);
  if (!theirs) return 0;
  const bool alpha_flag_clear = body.size() > 20 && std::equal(body.begin() + 12, body.begin() + 16, "VP8X") &&
                                (body[20] & 0x10) == 0;
  bool same = static_cast<uint32_t>(width) == ours->width && static_cast<uint32_t>(height) == ours->height;
  for (size_t i = 0; same && i < ours->rgba.size(); i += 4) {
    same = std::equal(ours->rgba.begin() + i, ours->rgba.begin() + i + 3, theirs + i) &&
           ours->rgba[i + 3] == (alpha_flag_clear ? 255 : theirs[i + 3]);
  }
  WebPFree(theirs);
  FUZZ_CHECK(same);
  return 0;
}
