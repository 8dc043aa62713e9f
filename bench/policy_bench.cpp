// Cost per call of the host and address tests, and proof that they do not
// allocate: every heap allocation in the process is counted. Then what the
// machine's own networks cost a check, with the usual handful of addresses
// and with 4,000 more: the lookup table alone, and (as root, on Linux) the
// whole path against the kernel's real tables in a network namespace made
// here, beside one read of those tables, which is what a check cost when the
// tables were read for every check.
#include "destination/own_networks.hpp"
#include "destination/policy.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#ifdef __linux__
#include <sched.h>
#include <unistd.h>

#include <fstream>
#endif

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// The replacements pair malloc with free on purpose; GCC cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace ip = boost::asio::ip;

// Reports allocations per call next to the time.
template <class Body>
void measure(benchmark::State& state, Body body) {
    std::size_t before = allocations.load();
    for (auto _ : state) body();
    state.counters["allocs/call"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

void publicIPBench(benchmark::State& state, const char* text) {
    const ip::address address = ip::make_address(text);
    measure(state, [&] { benchmark::DoNotOptimize(quayline::publicIP(address)); });
}

void validHostBench(benchmark::State& state, std::string host) {
    measure(state, [&] { benchmark::DoNotOptimize(quayline::validHost(host)); });
}

// A public address walks the whole table; a private one stops early.
BENCHMARK_CAPTURE(publicIPBench, ipv4Public, "1.2.3.4");
BENCHMARK_CAPTURE(publicIPBench, ipv4Private, "10.1.2.3");
BENCHMARK_CAPTURE(publicIPBench, ipv4Mapped, "::ffff:1.2.3.4");
BENCHMARK_CAPTURE(publicIPBench, ipv6Public, "2a00:1450:4001:82a::200e");
BENCHMARK_CAPTURE(publicIPBench, ipv6Loopback, "::1");

BENCHMARK_CAPTURE(validHostBench, shortName, std::string("mc.example.com"));
BENCHMARK_CAPTURE(validHostBench, longestName,
                  std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." +
                      std::string(62, 'd') + ".e");
BENCHMARK_CAPTURE(validHostBench, ipv4Literal, std::string("203.0.113.7"));
BENCHMARK_CAPTURE(validHostBench, ipv6Literal, std::string("2a00:1450:4001:82a::200e"));
BENCHMARK_CAPTURE(validHostBench, invalidName, std::string("Example.com"));

// The i-th extra address with the prefix of its network: 21.0.0.1/24,
// 2a00:21:1::1/64, 21.0.2.1/24, ... in turn.
quayline::platform::attachedPrefix extraAddress(int i) {
    if (i % 2 == 0) return {ip::address_v4(0x15000001u + (static_cast<std::uint32_t>(i) << 8)), 24};
    ip::address_v6::bytes_type bytes{
        0x2a, 0x00, 0x00, 0x21, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
    bytes[15] = 1;
    return {ip::address_v6(bytes), 64};
}

// The rows a machine with `extra` addresses beyond the usual eight reports:
// each extra address comes with its on-link route and its local route.
std::vector<quayline::platform::attachedPrefix> attachedRows(int extra) {
    std::vector<quayline::platform::attachedPrefix> rows = {
        {ip::make_address("127.0.0.1"), 8},     {ip::make_address("::1"), 128},
        {ip::make_address("192.168.1.20"), 24}, {ip::make_address("2a00:1:2:3::20"), 64},
        {ip::make_address("fe80::20"), 64},     {ip::make_address("10.8.0.2"), 24},
        {ip::make_address("172.17.0.1"), 16},   {ip::make_address("2a00:1:2:3:4::1"), 128},
    };
    for (int i = 0; i < extra; ++i) {
        const auto own = extraAddress(i);
        rows.push_back(own);
        rows.push_back({own.address, static_cast<unsigned short>(own.address.is_v4() ? 32 : 128)});
    }
    return rows;
}

// A public address outside the table walks the whole search; one inside the
// home network is found.
void ownNetworkTableBench(benchmark::State& state) {
    const auto rows = attachedRows(static_cast<int>(state.range(0)));
    const quayline::ownNetworkTable table(rows);
    const ip::address outside = ip::make_address("2a00:1450:4001:82a::200e");
    const ip::address inside = ip::make_address("192.168.1.7");
    measure(state, [&] {
        benchmark::DoNotOptimize(table.contains(outside));
        benchmark::DoNotOptimize(table.contains(inside));
    });
    state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(ownNetworkTableBench)->Arg(0)->Arg(4000);

#ifdef __linux__

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A network namespace of this process's own, entered once: the usual eight
// addresses, and an interface that holds the extra ones when asked.
bool machineWithExtraAddresses(int extra) {
    static const bool made = [] {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
        return run("ip link set lo up") && run("ip link add home0 type veth peer name home1") &&
               run("ip link add extra0 type veth peer name extra1") && run("ip link set home0 up") &&
               run("ip link set extra0 up") && run("ip addr add 192.168.1.20/24 dev home0") &&
               run("ip addr add 10.8.0.2/24 dev home0") && run("ip addr add 172.17.0.1/16 dev home0") &&
               run("ip addr add 2a00:1:2:3::20/64 dev home0 nodad") &&
               run("ip addr add 2a00:1:2:3:4::1/128 dev home0 nodad") && run("ip addr add fe80::20/64 dev home0 nodad");
    }();
    static int current = 0;
    if (!made) return false;
    if (extra == current) return true;
    current = 0;
    if (!run("ip addr flush dev extra0")) return false;
    const std::string batch = "/tmp/quayline-policy-bench-" + std::to_string(::getpid());
    {
        std::ofstream out(batch);
        for (int i = 0; i < extra; ++i) {
            const auto own = extraAddress(i);
            out << "addr add " << own.address << "/" << own.prefixLength << " dev extra0"
                << (own.address.is_v6() ? " nodad" : "") << "\n";
        }
    }
    const bool added = run("ip -batch " + batch);
    std::remove(batch.c_str());
    if (added) current = extra;
    return added;
}

quayline::ownNetworks& benchNetworks() {
    static quayline::ownNetworks networks;  // subscribed inside the namespace
    return networks;
}

// A check's whole path: the table as the kernel's reports leave it, then the lookup.
void ownNetworksCheckBench(benchmark::State& state) {
    if (!machineWithExtraAddresses(static_cast<int>(state.range(0)))) {
        state.SkipWithError("needs root, for a network namespace with addresses of its own");
        return;
    }
    benchNetworks().current();  // takes the reports of the set-up
    const ip::address outside = ip::make_address("2a00:1450:4001:82a::200e");
    measure(state, [&] {
        const auto table = benchNetworks().current();
        benchmark::DoNotOptimize(table && table->contains(outside));
    });
    state.counters["rows"] = static_cast<double>(quayline::platform::readAttachedPrefixes()->size());
}
BENCHMARK(ownNetworksCheckBench)->Arg(0)->Arg(4000);

// One read of the kernel's tables: what every check cost when they were read per check.
void tableReadBench(benchmark::State& state) {
    if (!machineWithExtraAddresses(static_cast<int>(state.range(0)))) {
        state.SkipWithError("needs root, for a network namespace with addresses of its own");
        return;
    }
    std::size_t rows = 0;
    for (auto _ : state) {
        auto table = quayline::platform::readAttachedPrefixes();
        rows = table ? table->size() : 0;
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(tableReadBench)->Arg(0)->Arg(4000)->Unit(benchmark::kMicrosecond);

#endif

}  // namespace

BENCHMARK_MAIN();
