#include "support/network_namespace.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace quayline::test {

void inNetworkNamespace(const std::string& name, const std::function<void()>& work) {
    std::thread([&] {
        const int ns = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(ns, 0) << name;
        ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0) << name;
        ::close(ns);
        work();
    }).join();
}

}  // namespace quayline::test
