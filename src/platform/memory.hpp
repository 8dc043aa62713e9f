#pragma once
// How the process's allocator treats large blocks.

namespace quayline::platform {

// Makes every large block go back to the system when it is freed, so that an
// idle bridge returns near its resting size after any load. Called once at
// start-up, before serving.
void returnLargeBlocksToSystem();

// Hands the free memory inside the allocator's heaps back to the system: the
// many small buffers of a burst of connections, freed in no particular order,
// leave free pages between blocks still in use, which freeing alone never
// returns. Takes about a millisecond; for after a burst of connections.
void returnFreeMemory();

}  // namespace quayline::platform
