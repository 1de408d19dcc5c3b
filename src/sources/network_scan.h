#pragma once
// The scan of the local network for production sources: for each address a
// TCP check of the vMix, OBS and agent ports, then, on the ports that
// accepted, the vMix state read, the OBS Hello and the agent's status. Every
// host where one of them answered becomes a DiscoveredSource; the list comes
// back sorted by host. Probe failures are silent: they only leave a part out.
//
// The central's scan job (the starter, the job record and its JSON reply)
// lives with its routes; this file knows nothing of the central's state.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/discovered_source.h"
#include "records/json/document.h"
#include "records/json/writer.h"
#include "sources/agent_client.h"

namespace tvm::net {
class HttpClient;
}  // namespace tvm::net

namespace tvm::runtime {
class Semaphore;
}  // namespace tvm::runtime

namespace tvm::sources {

// The room agent's port; the product always scans it.
inline constexpr std::uint16_t kScanAgentPort = 8799;
// Hosts probed at once in one scan (each holds up to three sockets).
inline constexpr std::size_t kScanParallelHosts = 192;

// The ports tried on every address.
struct ScanPorts {
  std::uint16_t vmix = 8088;
  std::uint16_t obs = 4455;
  std::uint16_t agent = kScanAgentPort;
};

// Every wait of the scan; tests shorten them.
struct ScanTimings {
  // The port checks of a dotted IPv4 address: a LAN host that is there
  // answers far sooner, and 4,096 silent ones then pass in about 15 s.
  std::chrono::milliseconds ipv4_port_check{700};
  // A host name: its resolution counts against the deadline too.
  std::chrono::milliseconds name_port_check{2'500};
  std::chrono::milliseconds vmix{2'500};       // the whole HTTP read
  std::chrono::milliseconds obs_open{2'000};   // TCP and the WebSocket opening
  std::chrono::milliseconds obs_hello{2'000};  // the first message after the opening
  // How long the close sent after the Hello waits for the server's answer.
  std::chrono::milliseconds obs_close{500};
  std::chrono::milliseconds agent{kAgentRequestTimeout};
};

// Whether a TCP connection to host:port was established within `deadline`
// (resolution of a host name included; each resolved address tried in turn
// inside the same deadline). The connection is closed at once, nothing sent.
boost::asio::awaitable<bool> run_probe_with_timeout(std::string host, std::uint16_t port,
                                                    std::chrono::milliseconds deadline);

// The OBS part of a first WebSocket message's text: present only for a Hello
// (an object whose "op" is the integer 0).
std::optional<records::DiscoveredObs> obs_part_from_hello(std::string_view text, std::uint16_t port);

// One address: a permit of `semaphore` held from the port checks to the end
// of the last protocol probe; the three port checks at once, then the vMix,
// OBS and agent probes one after another for the ports that accepted.
// Nothing when no part answered.
boost::asio::awaitable<std::optional<records::DiscoveredSource>> probe_discovery_host(
    std::shared_ptr<net::HttpClient> client, std::string host, std::chrono::milliseconds deadline,
    std::shared_ptr<runtime::Semaphore> semaphore, ScanPorts ports, ScanTimings timings);

// The port-check deadline of an address text: the IPv4 one for a dotted
// address (parse_dotted_ipv4), else the host name's.
std::chrono::milliseconds scan_deadline_for(const std::string& host, const ScanTimings& timings);

// The order of the results: two dotted IPv4 addresses by their value; two
// other texts by their bytes; a dotted address against a text that does not
// begin with a digit by the bytes too. A dotted address comes before a text
// that begins with a digit but is no address (10.0.0.9 before 10.0.0.1x):
// comparing those by bytes while addresses compare by value would make the
// order circular, and a sort with a circular order is undefined.
bool scan_host_less(const std::string& a, const std::string& b);
// Stable: equal hosts keep the address order.
void sort_scan_results(std::vector<records::DiscoveredSource>& results);

// The process's open descriptors right now (/proc/self/fd).
std::size_t open_descriptors();

// How many hosts one scan probes at once: kScanParallelHosts, fewer when the
// process's open-file limit (raised to its hard limit first) leaves too little
// room for three sockets per host beside what the process already holds.
std::size_t scan_parallelism();

// Every address probed (the tasks spawned at once, `parallel` of them past
// the semaphore at a time), the results in address order, then sorted. A
// probe task that failed is skipped.
boost::asio::awaitable<std::vector<records::DiscoveredSource>> scan_for_sources(
    std::shared_ptr<net::HttpClient> client, std::vector<std::string> addresses, ScanPorts ports,
    ScanTimings timings, std::size_t parallel);

// The members of the scan job's reply, each appended to the object the caller
// is writing: "scanned" (an integer), "results" (one object per source with
// "host", "vmix", "obs", "agent" in that order, a missing part as null) and
// "warnings" (an array of texts).
void write_discovery_scanned(records::json::Writer& writer, std::uint64_t count);
void write_discovery_port(records::json::Writer& writer, std::uint16_t port);
void write_discovery_results(records::json::Writer& writer,
                             const std::vector<std::shared_ptr<const records::DiscoveredSource>>& results);
void write_discovery_warnings(records::json::Writer& writer, const std::vector<std::string>& warnings);

}  // namespace tvm::sources
