#include "base/format.hpp"
#include "compress/inflate.hpp"
#include "png/png.hpp"

namespace moltravine::png {
namespace {

std::string_view kind_name(PngErrorKind kind) {
  switch (kind) {
    case PngErrorKind::InvalidBudget: return "InvalidBudget";
    case PngErrorKind::Budget: return "Budget";
    case PngErrorKind::Allocation: return "Allocation";
    case PngErrorKind::Signature: return "Signature";
    case PngErrorKind::Truncated: return "Truncated";
    case PngErrorKind::ChunkType: return "ChunkType";
    case PngErrorKind::ChunkLength: return "ChunkLength";
    case PngErrorKind::ChunkOrder: return "ChunkOrder";
    case PngErrorKind::ChunkCrc: return "ChunkCrc";
    case PngErrorKind::UnknownCritical: return "UnknownCritical";
    case PngErrorKind::Header: return "Header";
    case PngErrorKind::Palette: return "Palette";
    case PngErrorKind::Transparency: return "Transparency";
    case PngErrorKind::ColorMetadata: return "ColorMetadata";
    case PngErrorKind::Filter: return "Filter";
    case PngErrorKind::PaletteIndex: return "PaletteIndex";
    case PngErrorKind::PixelLength: return "PixelLength";
    case PngErrorKind::TrailingData: return "TrailingData";
    case PngErrorKind::Compressed: return "Compressed";
    case PngErrorKind::Encoded: return "Encoded";
    case PngErrorKind::Cancelled: return "Cancelled";
    case PngErrorKind::NotFinished: return "NotFinished";
  }
  return "Unknown";
}

std::string_view type_text(const ChunkTypeBytes& type) {
  return std::string_view(reinterpret_cast<const char*>(type.data()), type.size());
}

}  // namespace

std::string png_error_debug(const PngError& error) {
  switch (error.kind) {
    case PngErrorKind::Budget: return base::format("Budget(\"{}\")", error.budget);
    case PngErrorKind::ChunkCrc:
    case PngErrorKind::UnknownCritical:
      return base::format("{}([{}, {}, {}, {}])", kind_name(error.kind), error.chunk[0], error.chunk[1], error.chunk[2],
                          error.chunk[3]);
    case PngErrorKind::Compressed: return base::format("Compressed({})", compress::inflate_error_name(error.inflate));
    default: return std::string(kind_name(error.kind));
  }
}

std::string png_error_display(const PngError& error) {
  switch (error.kind) {
    case PngErrorKind::Budget: return base::format("PNG {} budget exceeded", error.budget);
    case PngErrorKind::ChunkCrc: return base::format("PNG chunk {} has invalid CRC", type_text(error.chunk));
    case PngErrorKind::UnknownCritical: return base::format("unknown critical PNG chunk {}", type_text(error.chunk));
    case PngErrorKind::Compressed: return compress::inflate_error_message(error.inflate);
    default: return "PNG: " + png_error_debug(error);
  }
}

}  // namespace moltravine::png
