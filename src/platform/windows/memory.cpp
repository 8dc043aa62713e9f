#include "platform/memory.hpp"

namespace quayline::platform {

// The Windows heap already hands blocks beyond its virtual-allocation threshold
// (about 512 KiB) back to the system when they are freed.
void returnLargeBlocksToSystem() {}

// The Windows heap decommits free pages of its own accord.
void returnFreeMemory() {}

}  // namespace quayline::platform
