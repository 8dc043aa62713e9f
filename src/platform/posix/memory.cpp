#include "platform/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quayline::platform {

// glibc serves blocks from this size on with a mapping of their own, which
// goes back to the system when freed. Left alone, it raises the threshold to
// the size of every mapped block freed (up to 32 MiB), so that after one 8 MiB
// message every later message buffer comes from the heap and stays there:
// tens of MiB kept for good. Setting it fixes it. 128 KiB is glibc's own
// starting value: above the relay's per-connection buffers (64 KiB and less),
// which stay in the heap and are reused, and below every message large enough
// to matter, which is mapped and returned whole.
void returnLargeBlocksToSystem() {
#if defined(__GLIBC__)
    constexpr int largeBlockBytes = 128 * 1024;
    ::mallopt(M_MMAP_THRESHOLD, largeBlockBytes);
#endif
}

void returnFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace quayline::platform
