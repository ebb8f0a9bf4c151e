#pragma once
// A hint to the operating system about buffers of many megabytes.

#include <cstddef>

namespace moltravine::sys {

// Asks for [data, data + size) to be backed by large pages as it is first touched, so that a
// buffer of many megabytes costs a few page faults instead of one per 4 KiB page (each fault is
// dear, and dearer still in a virtual machine). Only the whole 2 MiB-aligned pieces inside the
// range are affected, and ranges below 4 MiB are left alone. Purely a hint: a system that
// refuses or lacks it changes nothing but speed. Windows gives large pages only to memory
// allocated as such by a process holding the lock-pages privilege, never to a buffer that
// exists already, so there the buffer keeps its ordinary pages.
void advise_large_pages(void* data, std::size_t size);

}  // namespace moltravine::sys
