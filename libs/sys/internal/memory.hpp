#pragma once
// Process-wide settings of the C library's memory allocator.
//
// `tune_allocator` suits the allocator to how the program uses memory: it builds large trees of
// small blocks (parsed documents, file maps), drops them whole and builds the next one at once.
// For that pattern the allocator's defaults cost more than they save:
// - freed memory at the top of the heap is handed back to the OS as soon as 128 KiB of it is
//   free, and the next tree faults every page back in; it is now kept up to 256 MiB;
// - a block of 128 KiB or more (a large array, a document's text) gets its own mapping, which
//   is faulted in page by page each time and unmapped again on release; blocks below 32 MiB now
//   come from the heap and are reused;
// - small freed blocks are parked unmerged and merged in one long pass the next time a large
//   block is asked for or released; they are now merged as they are freed, while their
//   neighbours (freed just before them) are still in the cache.
// Called once at start-up, before any allocation that matters; without the GNU C library it
// does nothing.

namespace moltravine::sys {

void tune_allocator();

}  // namespace moltravine::sys
