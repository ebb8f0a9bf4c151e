// Loaded with LD_PRELOAD in front of the C library: every request for random bytes fails as it
// does on a kernel without a working generator, so the program's handling of that failure can be
// seen from outside.
#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  (void)buffer;
  (void)length;
  (void)flags;
  errno = ENOSYS;
  return -1;
}
