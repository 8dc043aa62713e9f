#pragma once
// A counting semaphore that never waits: a relay either gets a permit at once
// or is refused.
#include <atomic>
#include <optional>
#include <utility>

namespace quayline {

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
        } while (!used_.compare_exchange_weak(used, used + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return permit(this);
    }

    int inUse() const { return used_.load(std::memory_order_relaxed); }

private:
    const int capacity_;
    std::atomic<int> used_{0};
};

}  // namespace quayline
