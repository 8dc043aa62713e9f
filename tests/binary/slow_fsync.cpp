// Preloaded (LD_PRELOAD) into the executable by the stop tests: a disk on
// which every fsync takes a second, so that a test can stop the bridge while
// a pairing save is in progress.
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern "C" int fsync(int fd) {
    static auto realFsync = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    // QUAYLINE_FSYNC_SECONDS makes it slower, for a test that needs time inside one save.
    static const int seconds = [] {
        const char* given = std::getenv("QUAYLINE_FSYNC_SECONDS");
        return given ? std::atoi(given) : 1;
    }();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return realFsync(fd);
}
