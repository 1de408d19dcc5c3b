#pragma once
// The dashboard's "Descobrir na rede" view: the start of a network scan from
// the operator's address text, its progress and results, and the central's
// own networks, port and folders.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/router.h"
#include "sources/local_networks.h"
#include "sources/network_scan.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

// The most addresses one scan probes.
inline constexpr std::size_t kScanMaxTargets = 4096;

// The operator's text trimmed; nothing left means "auto".
std::string scan_spec_text(std::string_view requested);

struct ScanTargets {
  std::vector<std::string> targets;  // in the order the text gave them, each once
  std::vector<std::string> warnings;
};

// The addresses of a scan's text, split at white space, "," and ";": "auto"
// (any case) for the local networks' hosts, a CIDR block of /20 to /32, a
// range "a.b.c.d-e" or "a.b.c.d-w.x.y.z" of at most 4,096 addresses, or a
// host (its port dropped). Only the first kScanMaxTargets are kept, with the
// warning "Limitado a 4096 endereços"; once that many are held nothing more
// is expanded, so a long text of wide blocks costs no more than one.
ScanTargets scan_targets(std::string_view spec, const std::vector<sources::LocalNetwork>& networks);

// GET /api/discovery: the job as {"running","startedAt","finishedAt","spec",
// "scanned","results","warnings"}, in that order, no "ok".
boost::asio::awaitable<net::Response> handle_discovery_status(std::shared_ptr<hub::CentralState> state,
                                                              net::Request& request);

// POST /api/discovery/scan with ScanReq: {"ok":true,"scanning":N}; 409 "busca
// já em andamento" while a scan runs (the test and the claim of the job are
// one step under its lock); 400 "nenhum endereço para buscar" when the text
// gives no address (nothing stored). The text is saved as scanRanges, without
// an audit row.
boost::asio::awaitable<net::Response> handle_start_scan(std::shared_ptr<hub::CentralState> state,
                                                        net::Request& request);

// GET /api/netinfo: the switches, the port really bound, the folders, the
// version and the local IPv4 networks; keys sorted, no "ok".
boost::asio::awaitable<net::Response> handle_netinfo(std::shared_ptr<hub::CentralState> state,
                                                     net::Request& request);

// The scan task: probes the addresses on the agent port 8799 beside the two
// given ports, logs "descoberta: {} host(s) varridos, {} fonte(s)
// encontradas", then stores the sorted results, clears `running` and sets
// `finishedAt` in one hold of the job's lock.
boost::asio::awaitable<void> run_discovery_scan(std::shared_ptr<hub::CentralState> state,
                                                std::vector<std::string> addresses, std::size_t count,
                                                std::uint16_t vmixPort, std::uint16_t obsPort);
// The same with every port and wait given (tests use other agent ports and
// short deadlines). A scan that ends early (its task cancelled) still clears
// `running`, so the next scan is not refused for ever.
boost::asio::awaitable<void> run_discovery_scan(std::shared_ptr<hub::CentralState> state,
                                                std::vector<std::string> addresses, std::size_t count,
                                                sources::ScanPorts ports, sources::ScanTimings timings);

}  // namespace tvm::server
