// The storage of a directory listing, the same on every system; the reading of the system's
// records is in listing.cpp and listing_win32.cpp.
#include "sys/listing.hpp"

#include "sys/internal/listing_buffer.hpp"

namespace moltravine::sys {

DirectoryLister::DirectoryLister()
    : buffer_(std::make_unique_for_overwrite<std::byte[]>(detail::kListingBufferBytes)) {}

void DirectoryLister::start() {
  names_.clear();
  offsets_.clear();
  entries_.clear();
}

std::span<const DirectoryEntry> DirectoryLister::finish() {
  // Views are made only now: `names_` may have moved while it grew.
  entries_.reserve(offsets_.size());
  for (const auto& [offset, type] : offsets_) {
    entries_.push_back(DirectoryEntry{std::string_view(names_.data() + offset), type});
  }
  return std::span<const DirectoryEntry>(entries_);
}

}  // namespace moltravine::sys
