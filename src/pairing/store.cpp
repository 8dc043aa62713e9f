#include "pairing/store.hpp"

namespace quayline {

// Interim: no saved pairings are read yet.
result<pairingSet> loadPairings(const std::filesystem::path&) { return pairingSet{}; }

}  // namespace quayline
