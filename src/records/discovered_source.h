#pragma once
// One host on which the network scan found a source: what answered on it and
// on which port. The central's scan job keeps the sorted list of them for the
// dashboard's discovery view.

#include <cstdint>
#include <optional>
#include <string>

namespace tvm::records {

struct DiscoveredVmix {
  std::uint16_t port = 0;  // the vMix port the scan used
  std::string version;     // from the state document; empty when a password was asked
  std::string edition;
  std::string preset;
  bool needsAuth = false;  // the Web Controller answered 401

  bool operator==(const DiscoveredVmix&) const = default;
};

struct DiscoveredObs {
  std::uint16_t port = 0;  // the OBS port the scan used
  std::string version;     // the Hello's obsWebSocketVersion; empty when absent
  bool needsAuth = false;  // the Hello carried an authentication challenge

  bool operator==(const DiscoveredObs&) const = default;
};

struct DiscoveredAgent {
  std::uint16_t port = 0;  // the agent port
  std::string hostname;    // the machine's name from the agent's status

  bool operator==(const DiscoveredAgent&) const = default;
};

// At least one part is present in every stored result.
struct DiscoveredSource {
  std::string host;  // the address text exactly as the scan was handed it
  std::optional<DiscoveredVmix> vmix;
  std::optional<DiscoveredObs> obs;
  std::optional<DiscoveredAgent> agent;

  bool operator==(const DiscoveredSource&) const = default;
};

}  // namespace tvm::records
