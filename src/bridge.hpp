#pragma once
// The one service record that every request shares.
#include "destination/destination.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quayline {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steadyClock = std::chrono::steady_clock;
using deadline = steadyClock::time_point;
template <class T>
using result = boost::system::result<T>;

// Canonical website origin -> token. std::map keeps the origins in ascending
// byte order, which is the order of the pairing file.
using pairingSet = std::map<std::string, std::string, std::less<>>;

// How a destination is resolved and dialed. Start-up always installs the real
// resolver and dialer; tests put in their own.
using resolveOperation =
    std::function<asio::awaitable<result<destination>>(deadline, std::string host, std::int64_t port)>;
using dialOperation = std::function<asio::awaitable<result<tcp::socket>>(deadline, destination)>;

// A counting semaphore that never waits: a relay either gets a permit at once
// or is refused.
class connectionSlots {
public:
    class permit {
    public:
        permit(permit&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
        permit& operator=(permit&&) = delete;
        ~permit() {
            if (slots_) slots_->used_.fetch_sub(1, std::memory_order_release);
        }

    private:
        friend class connectionSlots;
        explicit permit(connectionSlots* slots) : slots_(slots) {}
        connectionSlots* slots_;
    };

    explicit connectionSlots(int capacity) : capacity_(capacity) {}

    std::optional<permit> tryAcquire() {
        int used = used_.load(std::memory_order_relaxed);
        do {
            if (used >= capacity_) return std::nullopt;
        } while (!used_.compare_exchange_weak(used, used + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed));
        return permit(this);
    }

    int inUse() const { return used_.load(std::memory_order_relaxed); }

private:
    const int capacity_;
    std::atomic<int> used_{0};
};

// The relay's time limits; tests may shorten them, start-up never does.
struct relayLimits {
    std::chrono::steady_clock::duration resolveAndDial = std::chrono::seconds(10);
    std::chrono::steady_clock::duration firstPacket = std::chrono::seconds(10);
    std::chrono::steady_clock::duration write = std::chrono::seconds(30);
};

inline constexpr int maxRelays = 32;
inline constexpr char listenHost[] = "127.0.0.1:25580";

struct bridge {
    std::string origin;             // the only website origin served; empty: any paired one
    std::string host = listenHost;  // the only Host value the gate accepts
    connectionSlots slots{maxRelays};
    resolveOperation resolve;
    dialOperation dial;
    relayLimits limits;

    std::mutex mu;  // guards everything below
    pairingSet pairings;
    std::filesystem::path pairingPath;
    std::string code;  // six digits; empty once used
    deadline codeExpires{};
    std::int64_t codeAttempts = 0;
    // The pairing exchange reads the time through this, so that a test can
    // stand exactly at the code's expiry.
    deadline (*now)() = &steadyClock::now;
};

}  // namespace quayline
