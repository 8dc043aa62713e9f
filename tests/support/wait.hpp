#pragma once
// Waiting for events that only show as state.
#include <chrono>
#include <functional>

namespace quayline::test {

inline constexpr std::chrono::seconds eventTimeout{10};

// Polls `condition` until it holds or `timeout` passes; for events that only
// show as state.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = eventTimeout);

}  // namespace quayline::test
