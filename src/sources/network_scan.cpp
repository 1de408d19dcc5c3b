/*
 * Scans a list of address texts for vMix, OBS and agent endpoints. scan_for_sources spawns one
 * probe_discovery_host task per address, all sharing one semaphore with `parallel` permits
 * (scan_parallelism offers a value bounded by the open-file limit). Each probe first races TCP
 * connects to the three ports against a deadline from scan_deadline_for, then speaks each protocol
 * only on the ports that accepted. Results are joined in address order and stably sorted by
 * scan_host_less. The write_discovery_* helpers append the scan job's reply members to an object
 * the caller already has open in a JSON writer.
 */
#include "sources/network_scan.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

#include "base/endpoint.h"
#include "base/utf8.h"
#include "net/as_tuple.h"
#include "net/connection_limit.h"
#include "net/http_client.h"
#include "net/tcp_connect.h"
#include "net/websocket.h"
#include "net/websocket_client.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "sources/local_networks.h"
#include "sources/vmix_client.h"

namespace tvm::sources {

namespace asio = boost::asio;
using asio::ip::tcp;
using records::DiscoveredAgent;
using records::DiscoveredObs;
using records::DiscoveredSource;
using records::DiscoveredVmix;
using records::json::Document;

namespace {

using net::kTuple;

// Sockets one host probe may hold at once: its three port checks.
constexpr std::size_t kSocketsPerHost = 3;
// Descriptors left to the rest of the central while a scan runs (its web
// server's connections, the pollers, the database, the log).
constexpr std::size_t kDescriptorReserve = 256;

// The first address of `host` that accepts a connection; the socket closes
// when this returns.
asio::awaitable<bool> connect_to_any(std::string host, std::uint16_t port) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const net::ResolvedHost resolved = co_await net::resolve_tcp(std::move(host), port);
  boost::system::error_code ec;
  for (const tcp::endpoint& endpoint : resolved.endpoints) {
    tcp::socket socket = net::open_tcp_socket(executor, endpoint, ec);
    if (ec) continue;
    auto [connect_ec] = co_await socket.async_connect(endpoint, kTuple);
    if (!connect_ec) co_return true;
    // A connect cancelled because the deadline won the race in run_probe_with_timeout completes
    // with operation_aborted; the loop then stops instead of trying the next resolved address.
    if (connect_ec == asio::error::operation_aborted) co_return false;
  }
  co_return false;
}

// The text of the server's first message, as the Hello test reads it.
std::optional<std::string> first_message_text(const net::WsEvent& event) {
  // Each event kind that can carry text is offered to the Hello parser: a text message as is, a
  // binary one only when its bytes are valid UTF-8, a close frame's reason (empty when it had no
  // code) and a control frame's payload; an error event gives nothing.
  if (const auto* message = std::get_if<net::WsMessage>(&event)) {
    if (message->binary && !base::is_valid_utf8(message->data)) return std::nullopt;
    return message->data;
  }
  if (const auto* closed = std::get_if<net::WsClosed>(&event)) return closed->code ? closed->reason : "";
  if (const auto* control = std::get_if<net::WsControl>(&event)) {
    if (!base::is_valid_utf8(control->payload)) return std::nullopt;
    return control->payload;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<DiscoveredVmix>> probe_vmix(std::shared_ptr<net::HttpClient> client,
                                                          std::string host, std::uint16_t port,
                                                          std::chrono::milliseconds timeout) {
  // No user name and no password: a vMix that wants them says so with 401.
  std::string user;
  std::string password;
  VmixResult read = co_await fetch_vmix_state_http(*client, std::move(host), port, false, std::move(user),
                                                   std::move(password), timeout);
  if (read.ok()) {
    DiscoveredVmix part;
    part.port = port;
    part.version = read->version;
    part.edition = read->edition;
    part.preset = read->preset;
    co_return part;
  }
  // An authentication demand still proves a vMix on the port: the part is listed with needsAuth
  // and empty version, edition and preset.
  if (read.error().kind == VmixErrorKind::kAuthRequired) {
    DiscoveredVmix part;
    part.port = port;
    part.needsAuth = true;
    co_return part;
  }
  // Any other failure, such as a refusal, a timeout or a reply that is not vMix state, leaves the
  // vMix part out.
  co_return std::nullopt;
}

// Opens the WebSocket as the OBS client does, reads the Hello and closes: the
// probe never identifies itself.
asio::awaitable<std::optional<DiscoveredObs>> probe_obs(std::string host, std::uint16_t port,
                                                        ScanTimings timings) {
  net::WsClientOptions options;
  options.connect_timeout = timings.obs_open;
  options.close_timeout = timings.obs_close;
  // Only the host from parse_endpoint goes into the URL; its port is always the scanned OBS port.
  const std::string url = fmt::format("ws://{}:{}", base::url_host(base::parse_endpoint(host).host), port);
  auto opened = co_await net::ws_connect(url, options);
  if (!opened.ok()) co_return std::nullopt;
  net::WsConnection connection = std::move(*opened);
  // One read bounded by obs_hello: the first event after the opening decides, whatever it is.
  const net::WsEvent event = co_await connection.read(timings.obs_hello);
  const std::optional<std::string> text = first_message_text(event);
  if (!text) co_return std::nullopt;
  std::optional<DiscoveredObs> part = obs_part_from_hello(*text, port);
  // Whether the close gets through does not matter.
  if (part) (void)co_await connection.close_without_code();
  co_return part;
}

asio::awaitable<std::optional<DiscoveredAgent>> probe_agent(std::shared_ptr<net::HttpClient> client,
                                                            std::string host, std::uint16_t port,
                                                            std::chrono::milliseconds timeout) {
  std::string token;  // none: the probe sends no token header
  auto status = co_await fetch_agent_status(*client, std::move(host), port, std::move(token), timeout);
  // Any failed status read leaves the agent part out; only the hostname of a good reply is kept.
  if (!status.ok()) co_return std::nullopt;
  DiscoveredAgent part;
  part.port = port;
  part.hostname = status->hostname;
  co_return part;
}

// Where a host stands before the address test: texts below the digits and
// texts above them compare by bytes with everything; the digit-led ones hold
// the addresses.
enum class HostBand { kBelowDigits, kDigitLed, kAboveDigits };

// Only the first byte counts: the empty text and texts starting with '.', '-' or another byte
// below '0' go below, while ASCII letters and '[' go above, so "[::1]" sorts after every digit-led
// text.
HostBand band_of(const std::string& host) {
  if (host.empty() || host.front() < '0') return HostBand::kBelowDigits;
  if (host.front() <= '9') return HostBand::kDigitLed;
  return HostBand::kAboveDigits;
}

void write_text_member(records::json::Writer& writer, std::string_view name, std::string_view text) {
  writer.key(name);
  writer.string(text);
}

void write_flag_member(records::json::Writer& writer, std::string_view name, bool value) {
  writer.key(name);
  writer.boolean(value);
}

}  // namespace

asio::awaitable<bool> run_probe_with_timeout(std::string host, std::uint16_t port,
                                             std::chrono::milliseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  // The scan's hosts are address texts: an IPv6 literal comes in brackets.
  auto connect = connect_to_any(base::parse_endpoint(host).host, port);
  auto timer = runtime::sleep_for(deadline);
  auto raced = co_await (std::move(connect) || std::move(timer));
  // Index 0 of the variant means the connect finished first, and its bool then decides; when the
  // timer finishes first the connect is cancelled and the port counts as closed.
  co_return raced.index() == 0 && std::get<0>(raced);
}

std::optional<DiscoveredObs> obs_part_from_hello(std::string_view text, std::uint16_t port) {
  auto parsed = records::json::parse_document(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Document& hello = *parsed;
  const auto op = hello.find("op");
  // An integer 0: a JSON 0.0 is not one.
  if (op == hello.end() || !op->is_number_integer() || op->get<std::int64_t>() != 0) return std::nullopt;
  DiscoveredObs part;
  part.port = port;
  const auto d = hello.find("d");
  // A Hello without a "d" object still counts: the part then has the port, an empty version and
  // needsAuth false. An "authentication" member that is an object means OBS wants a password.
  if (d != hello.end() && d->is_object()) {
    const auto version = d->find("obsWebSocketVersion");
    if (version != d->end() && version->is_string()) part.version = version->get<std::string>();
    const auto authentication = d->find("authentication");
    part.needsAuth = authentication != d->end() && authentication->is_object();
  }
  return part;
}

asio::awaitable<std::optional<DiscoveredSource>> probe_discovery_host(
    std::shared_ptr<net::HttpClient> client, std::string host, std::chrono::milliseconds deadline,
    std::shared_ptr<runtime::Semaphore> semaphore, ScanPorts ports, ScanTimings timings) {
  using namespace asio::experimental::awaitable_operators;
  // The permit is held for the whole body, both stages included, so at most `parallel` hosts are
  // probed at once; an empty permit skips the host.
  std::optional<runtime::SemaphorePermit> permit = co_await semaphore->acquire();
  if (!permit) co_return std::nullopt;

  auto vmix_check = run_probe_with_timeout(host, ports.vmix, deadline);
  auto obs_check = run_probe_with_timeout(host, ports.obs, deadline);
  auto agent_check = run_probe_with_timeout(host, ports.agent, deadline);
  // The && operator waits for all three checks, and each is bounded by the deadline, so this stage
  // lasts at most one deadline however many ports stay silent.
  auto [vmix_open, obs_open, agent_open] =
      co_await (std::move(vmix_check) && std::move(obs_check) && std::move(agent_check));
  if (!vmix_open && !obs_open && !agent_open) co_return std::nullopt;

  DiscoveredSource found;
  found.host = host;
  // The protocol probes run one after another, each under its own timeout from `timings`, so a
  // host that accepted all three ports can take up to the sum of the vMix, OBS and agent waits
  // after its port checks.
  if (vmix_open) found.vmix = co_await probe_vmix(client, host, ports.vmix, timings.vmix);
  if (obs_open) found.obs = co_await probe_obs(host, ports.obs, timings);
  if (agent_open) found.agent = co_await probe_agent(client, host, ports.agent, timings.agent);
  // Ports that accept but speak none of the three protocols list nothing.
  if (!found.vmix && !found.obs && !found.agent) co_return std::nullopt;
  co_return found;
}

std::chrono::milliseconds scan_deadline_for(const std::string& host, const ScanTimings& timings) {
  return parse_dotted_ipv4(host) ? timings.ipv4_port_check : timings.name_port_check;
}

bool scan_host_less(const std::string& a, const std::string& b) {
  const HostBand band_a = band_of(a);
  const HostBand band_b = band_of(b);
  // Bands go first, so every text below the digits precedes every digit-led text, which precedes
  // every text above them; for ASCII first bytes this agrees with byte order, since those texts
  // already differ in their first byte.
  if (band_a != band_b) return band_a < band_b;
  if (band_a != HostBand::kDigitLed) return a < b;
  const std::optional<std::uint32_t> ip_a = parse_dotted_ipv4(a);
  const std::optional<std::uint32_t> ip_b = parse_dotted_ipv4(b);
  if (ip_a && ip_b) return *ip_a < *ip_b;
  if (ip_a || ip_b) return ip_a.has_value();  // the address first
  return a < b;
}

void sort_scan_results(std::vector<DiscoveredSource>& results) {
  std::stable_sort(results.begin(), results.end(), [](const DiscoveredSource& a, const DiscoveredSource& b) {
    return scan_host_less(a.host, b.host);
  });
}

std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t count = 0;
  // An error opening or advancing the listing stops the count early; where /proc/self/fd cannot be
  // read the result is 0.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    ++count;
  return count;
}

std::size_t scan_parallelism() {
  net::raise_descriptor_limit();
  rlimit limit{};
  // A failed getrlimit or an unlimited soft limit puts no bound on descriptors, so the full
  // kScanParallelHosts is used.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kScanParallelHosts;
  const std::size_t soft = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t held = open_descriptors() + kDescriptorReserve;
  // Example: soft limit 1024 with 40 open gives held 296 and room (1024 - 296) / 3 = 242, clamped
  // to 192; with soft 512 and 100 open, room is 52. The lower bound 1 keeps a scan moving even
  // with no room.
  const std::size_t room = soft > held ? (soft - held) / kSocketsPerHost : 0;
  return std::clamp<std::size_t>(room, 1, kScanParallelHosts);
}

asio::awaitable<std::vector<DiscoveredSource>> scan_for_sources(std::shared_ptr<net::HttpClient> client,
                                                                std::vector<std::string> addresses,
                                                                ScanPorts ports, ScanTimings timings,
                                                                std::size_t parallel) {
  runtime::Runtime* runtime = co_await runtime::this_runtime();
  // A parallel of 0 becomes 1, so the semaphore always lets probes through.
  auto semaphore = std::make_shared<runtime::Semaphore>(std::max<std::size_t>(parallel, 1));
  std::vector<runtime::TaskHandle<std::optional<DiscoveredSource>>> probes;
  probes.reserve(addresses.size());
  for (const std::string& host : addresses) {
    const std::chrono::milliseconds deadline = scan_deadline_for(host, timings);
    // Every task is spawned at once and waits on the shared semaphore; host and the shared
    // pointers go in by value, so each task's frame owns its copies after this loop moves on.
    probes.push_back(
        runtime::spawn(*runtime, probe_discovery_host(client, host, deadline, semaphore, ports, timings)));
  }
  std::vector<DiscoveredSource> results;
  for (auto& probe : probes) {
    // A probe that failed or was cancelled gives nothing and is skipped.
    std::optional<std::optional<DiscoveredSource>> found = co_await probe.join();
    // found is empty for such a task, *found when the host answered as no source; joining in spawn
    // order keeps the results in address order until the sort.
    if (found && *found) results.push_back(std::move(**found));
  }
  sort_scan_results(results);
  co_return results;
}

void write_discovery_scanned(records::json::Writer& writer, std::uint64_t count) {
  writer.key("scanned");
  writer.u64(count);
}

void write_discovery_port(records::json::Writer& writer, std::uint16_t port) {
  writer.key("port");
  writer.u64(port);
}

void write_discovery_results(records::json::Writer& writer,
                             const std::vector<std::shared_ptr<const DiscoveredSource>>& results) {
  writer.key("results");
  writer.begin_array();
  for (const auto& source : results) {
    // element() precedes each array item, as in write_discovery_warnings, and every object gets
    // all three part keys, null for a missing part, so readers never meet an absent key.
    writer.element();
    writer.begin_object();
    write_text_member(writer, "host", source->host);
    writer.key("vmix");
    if (source->vmix) {
      writer.begin_object();
      write_discovery_port(writer, source->vmix->port);
      write_text_member(writer, "version", source->vmix->version);
      write_text_member(writer, "edition", source->vmix->edition);
      write_text_member(writer, "preset", source->vmix->preset);
      // A vMix that demanded authentication carries empty version, edition and preset here, with
      // needsAuth true.
      write_flag_member(writer, "needsAuth", source->vmix->needsAuth);
      writer.end_object();
    } else {
      writer.null();
    }
    writer.key("obs");
    if (source->obs) {
      writer.begin_object();
      write_discovery_port(writer, source->obs->port);
      write_text_member(writer, "version", source->obs->version);
      write_flag_member(writer, "needsAuth", source->obs->needsAuth);
      writer.end_object();
    } else {
      writer.null();
    }
    writer.key("agent");
    if (source->agent) {
      writer.begin_object();
      write_discovery_port(writer, source->agent->port);
      write_text_member(writer, "hostname", source->agent->hostname);
      writer.end_object();
    } else {
      writer.null();
    }
    writer.end_object();
  }
  writer.end_array();
}

void write_discovery_warnings(records::json::Writer& writer, const std::vector<std::string>& warnings) {
  writer.key("warnings");
  writer.begin_array();
  for (const std::string& warning : warnings) {
    writer.element();
    writer.string(warning);
  }
  writer.end_array();
}

}  // namespace tvm::sources
