// Cost per call of the host and address tests, and proof that they do not
// allocate: every heap allocation in the process is counted.
#include "destination/policy.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
