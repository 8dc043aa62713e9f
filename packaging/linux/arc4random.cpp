// Linked into the release build of the Linux executable only (cmake/package.cmake).
//
// That build carries GCC's libstdc++ statically, and the libstdc++ of a
// glibc 2.36 system seeds std::random_device from arc4random, which glibc
// gained only in 2.36: the executable would not start on Ubuntu 22.04
// (glibc 2.35). The link sends those calls here instead: the same kernel
// source through getrandom, which glibc has had since 2.25.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" std::uint32_t __wrap_arc4random() {
    std::uint32_t value;
    auto* next = reinterpret_cast<unsigned char*>(&value);
    std::size_t left = sizeof value;
    while (left > 0) {
        ssize_t got = getrandom(next, left, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::abort();  // as glibc's arc4random does: there is no failure value
        }
        next += got;
        left -= static_cast<std::size_t>(got);
    }
    return value;
}
