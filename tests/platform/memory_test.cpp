// Large blocks go back to the system when freed, also after an even larger
// one has passed: the pattern of a relay that once carried an 8 MiB message
// and then carries 1 MiB ones, with small allocations living between them.
#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#ifndef __has_feature
#define __has_feature(x) 0
#endif

namespace quayline {
namespace {

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !__has_feature(address_sanitizer)

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * 4096;
}

std::unique_ptr<char[]> touched(std::size_t bytes) {
    auto block = std::make_unique_for_overwrite<char[]>(bytes);
    std::memset(block.get(), 1, bytes);
    return block;
}

TEST(memory, largeBlocksGoBackToTheSystemAfterALargerOneWasFreed) {
    platform::returnLargeBlocksToSystem();
    constexpr std::size_t mib = 1024 * 1024;
    touched(8 * mib).reset();  // one large message, gone

    const std::size_t before = residentBytes();
    std::vector<std::unique_ptr<char[]>> large, small;
    for (int i = 0; i < 32; ++i) {
        large.push_back(touched(mib));
        small.push_back(touched(64));  // lives on between them, as a relay's other allocations do
    }
    large.clear();
    const std::size_t after = residentBytes();
    EXPECT_LT(after, before + 2 * mib) << "kept " << (after - before) / 1024 << " KiB";
}

#endif

}  // namespace
}  // namespace quayline
