#pragma once
// Work inside a named network namespace (Linux only).
#include <functional>
#include <string>

namespace quayline::test {

// Runs `work` on a thread of its own inside the named network namespace (one
// that `ip netns add` made): the sockets it opens live there.
void inNetworkNamespace(const std::string& name, const std::function<void()>& work);

}  // namespace quayline::test
