// Preloaded (LD_PRELOAD) into the executable by the stop tests: a disk on
// which every fsync takes a second, so that a test can stop the bridge while
// a pairing save is in progress.
#include <dlfcn.h>

#include <chrono>
#include <thread>

extern "C" int fsync(int fd) {
    static auto realFsync = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return realFsync(fd);
}
