#include "support/network_namespace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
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

namespace {
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
}  // namespace

playerNetwork::playerNetwork() : suffix(std::to_string(::getpid())) {
    run("ip netns add " + player);
    run("ip netns add " + internet);
    run("ip link add " + playerLink + " type veth peer name " + internetLink);
    run("ip link set " + playerLink + " netns " + player);
    run("ip link set " + internetLink + " netns " + internet);
    run("ip -n " + player + " link set lo up");
    run("ip -n " + player + " link set " + playerLink + " up");
    run("ip -n " + player + " addr add 192.168.77.2/24 dev " + playerLink);
    run("ip -n " + player + " route add default via 192.168.77.1");
    run("ip -n " + internet + " link set lo up");
    run("ip -n " + internet + " link set " + internetLink + " up");
    run("ip -n " + internet + " addr add 192.168.77.1/24 dev " + internetLink);
    run("ip -n " + internet + " addr add " + std::string(gameAddress) + "/32 dev lo");
}

playerNetwork::~playerNetwork() {
    std::system(("ip netns delete " + player + " 2>/dev/null").c_str());
    std::system(("ip netns delete " + internet + " 2>/dev/null").c_str());
}

}  // namespace quayline::test
