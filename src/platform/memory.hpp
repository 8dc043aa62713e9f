#pragma once
// How the process's allocator treats large blocks.

namespace quayline::platform {

// Makes every large block go back to the system when it is freed, so that an
// idle bridge returns near its resting size after any load. Called once at
// start-up, before serving.
void returnLargeBlocksToSystem();

}  // namespace quayline::platform
