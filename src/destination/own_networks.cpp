#include "destination/own_networks.hpp"

namespace quayline {

std::shared_ptr<const ownNetworkTable> ownNetworks::current() {
    std::scoped_lock lock(mu_);
    // Both are asked every time: taking the reports drains them.
    const bool changed = changes_.takeChanged();
    if (changed || stale_) {
        auto prefixes = platform::readAttachedPrefixes();
        stale_ = !prefixes;
        table_ = prefixes ? std::make_shared<const ownNetworkTable>(*prefixes) : nullptr;
    }
    return table_;
}

void ownNetworks::watchOn(boost::asio::any_io_executor executor) {
    std::scoped_lock lock(mu_);
    changes_.watch(std::move(executor), [this] { current(); });
}

ownNetworks& machineNetworks() {
    static ownNetworks* const networks = new ownNetworks();
    return *networks;
}

}  // namespace quayline
