#include "compress/gzip.hpp"

#include <new>
#include <optional>

#include "base/bytes.hpp"
#include "base/endian.hpp"
#include "compress/checksum.hpp"

namespace moltravine::compress {
namespace {

constexpr std::uint8_t kHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;

}  // namespace

std::expected<std::vector<std::uint8_t>, DeflateError> gzip_compress(std::span<const std::uint8_t> data,
                                                                     const DeflateOptions& options) {
  base::SharedBytes input;
  try {
    input = base::make_shared_bytes(data);
  } catch (const std::bad_alloc&) {
    return std::unexpected(DeflateError::Allocation);
  }
  auto encoder = deflate_encoder_new(input, options, false);
  if (!encoder) return std::unexpected(encoder.error());
  for (;;) {
    auto done = deflate_step(*encoder);
    if (!done) return std::unexpected(done.error());
    if (*done) break;
  }
  auto deflated = finish_deflate(std::move(*encoder));
  if (!deflated) return std::unexpected(deflated.error());
  std::vector<std::uint8_t> member;
  try {
    member.reserve(deflated->size() + 18);
    member.insert(member.end(), std::begin(kHeader), std::end(kHeader));
    member.insert(member.end(), deflated->begin(), deflated->end());
    base::append_le32(member, crc32(data));
    base::append_le32(member, static_cast<std::uint32_t>(data.size()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(DeflateError::Allocation);
  }
  return member;
}

std::expected<std::vector<std::uint8_t>, InflateError> gzip_decompress(std::span<const std::uint8_t> data,
                                                                       const InflateBudget& budget) {
  const std::size_t n = data.size();
  if (n < 18 || data[0] != 0x1F || data[1] != 0x8B || data[2] != 0x08)
    return std::unexpected(InflateError::InvalidHeader);
  const std::uint8_t flags = data[3];
  std::size_t at = 10;
  if (flags & kFlagExtra) {
    const std::size_t xlen = data[10] | std::size_t{data[11]} << 8;
    at = 12 + xlen;
  }
  // A zero-terminated field; the header ends after its terminator.
  auto skip_text = [&](std::size_t from) -> std::optional<std::size_t> {
    for (std::size_t i = from; i < n; ++i)
      if (data[i] == 0) return i + 1;
    return std::nullopt;
  };
  if (flags & kFlagName) {
    auto next = skip_text(at);
    if (!next) return std::unexpected(InflateError::InvalidHeader);
    at = *next;
  }
  if (flags & kFlagComment) {
    auto next = skip_text(at);
    if (!next) return std::unexpected(InflateError::InvalidHeader);
    at = *next;
  }
  if (flags & kFlagHeaderCrc) at += 2;
  if (at > n || n - at < 8) return std::unexpected(InflateError::InvalidHeader);

  base::SharedBytes compressed;
  try {
    compressed = base::make_shared_bytes(data.subspan(at, n - 8 - at));
  } catch (const std::bad_alloc&) {
    return std::unexpected(InflateError::Allocation);
  }
  const std::uint64_t end = compressed->size();
  auto inflater = inflater_new(std::move(compressed), 0, end, 32768, std::nullopt, budget);
  if (!inflater) return std::unexpected(inflater.error());
  for (;;) {
    auto r = inflate_step(*inflater, kInflateStepUnits);
    if (!r) return std::unexpected(r.error());
    if (r->status == InflateStatus::Done) break;
  }
  auto output = take_inflate_output(std::move(*inflater));
  if (!output) return output;
  const std::uint8_t* trailer = data.data() + n - 8;
  if (crc32(*output) != base::load_le32(trailer) ||
      static_cast<std::uint32_t>(output->size()) != base::load_le32(trailer + 4))
    return std::unexpected(InflateError::Checksum);
  return output;
}

}  // namespace moltravine::compress
