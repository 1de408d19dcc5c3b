/*
 * Turns the operator's scan text into a bounded list of addresses, runs the scan as a detached
 * task and reports its job. handle_start_scan claims the shared DiscoveryJob under its lock,
 * expands the text with scan_targets, saves the text to the configuration, fills in the job and
 * spawns run_discovery_scan, which stores the results when probing ends. JobClaim and ScanEnd are
 * destructor guards: the first releases `running` if the request stops before the hand-over, the
 * second clears it when the scan task ends. handle_discovery_status and handle_netinfo only read
 * state.
 */
#include "server/discovery_routes.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_set>
#include <utility>

#include "base/endpoint.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timestamps.h"
#include "base/utf8.h"
#include "engine/snapshot.h"
#include "hub/central_state.h"
#include "records/discovered_source.h"
#include "records/json/writer.h"
#include "records/requests.h"
#include "runtime/task.h"
#include "server/replies.h"

namespace tvm::server {

namespace json = records::json;

namespace {

// A typed block may be no wider than /20 (4,096 addresses) and no narrower than /32 (one host);
// add_cidr refuses anything outside these.
constexpr std::uint8_t kWidestScanPrefix = 20;
constexpr std::uint8_t kNarrowestPrefix = 32;
// end - start of a range: 4,096 addresses at most.
constexpr std::uint32_t kLongestRangeSpan = 4095;

// The target list as it grows: each text once, nothing kept past the limit.
class TargetList {
 public:
  // Duplicates return before the limit test, so repeating a held address never sets the overflow.
  // Only a new address that arrives when 4,096 are already held sets it, which means exactly 4,096
  // distinct addresses give no warning.
  void add(std::string address) {
    if (overflowed_ || seen_.contains(address)) return;
    if (targets_.size() == kScanMaxTargets) {
      overflowed_ = true;
      return;
    }
    seen_.insert(address);
    targets_.push_back(std::move(address));
  }
  void add_all(std::vector<std::string> addresses) {
    for (std::string& address : addresses) add(std::move(address));
  }
  // Past the limit every further address would be dropped: no need to make it.
  bool full() const { return overflowed_; }

  // Called once, at the end: the targets are moved out.
  ScanTargets take(std::vector<std::string> warnings) {
    if (overflowed_) warnings.push_back(fmt::format("Limitado a {} endereços", kScanMaxTargets));
    return ScanTargets{std::move(targets_), std::move(warnings)};
  }

 private:
  std::vector<std::string> targets_;
  // Holds the same texts as targets_, so each duplicate check is a set lookup rather than a scan
  // of the vector.
  std::unordered_set<std::string> seen_;
  bool overflowed_ = false;
};

// The text's tokens: split at Unicode white space, "," and ";", trimmed, the
// empty ones skipped.
std::vector<std::string_view> spec_tokens(std::string_view spec) {
  std::vector<std::string_view> tokens;
  std::size_t begin = 0;
  std::size_t at = 0;
  // The token runs from begin up to the separator; trimming and the emptiness test mean that runs
  // such as ", ;" yield nothing.
  const auto cut = [&](std::size_t end) {
    const std::string_view token = base::trim_unicode(spec.substr(begin, end - begin));
    if (!token.empty()) tokens.push_back(token);
  };
  while (at < spec.size()) {
    const base::DecodedUtf8 d = base::decode_utf8(spec, at);
    // An undecodable byte (length 0) is stepped over as one byte and never counts as a separator,
    // so invalid UTF-8 stays inside its token and the loop still advances. Example: "a, b;c" gives
    // "a", "b", "c".
    const std::size_t length = d.length == 0 ? 1 : d.length;
    const bool separator =
        d.length != 0 && (d.code_point == ',' || d.code_point == ';' || base::is_unicode_space(d.code_point));
    if (separator) {
      cut(at);
      begin = at + length;
    }
    at += length;
  }
  // The text after the last separator is the final token.
  cut(spec.size());
  return tokens;
}

void add_local_networks(TargetList& list, const std::vector<sources::LocalNetwork>& networks) {
  for (const sources::LocalNetwork& network : networks) {
    const std::size_t slash = network.cidr.find('/');
    // A local network with no slash or unparsable parts is skipped silently, unlike a typed block,
    // which warns.
    if (slash == std::string::npos) continue;
    const auto address = sources::parse_dotted_ipv4(std::string_view(network.cidr).substr(0, slash));
    const auto prefix =
        base::parse_unsigned_decimal<std::uint8_t>(std::string_view(network.cidr).substr(slash + 1));
    if (!address || !prefix) continue;
    // Local networks are expanded at their own prefix, without add_cidr's /20 bound. This test
    // stops any further network's hosts from being built once the list has overflowed.
    if (list.full()) return;
    list.add_all(sources::expand_ipv4_network(*address, *prefix));
  }
}

// "a.b.c.d/p": its hosts (true), or a warning.
bool add_cidr(TargetList& list, std::vector<std::string>& warnings, std::string_view token) {
  // scan_targets sends only tokens that contain '/', so the slash is always found here.
  const std::size_t slash = token.find('/');
  const auto address = sources::parse_dotted_ipv4(token.substr(0, slash));
  const auto prefix = base::parse_unsigned_decimal<std::uint8_t>(token.substr(slash + 1));
  if (!address || !prefix) {
    warnings.push_back(fmt::format("{}: CIDR inválido", token));
    return false;
  }
  // Both bounds are checked here: /16 is refused as wider than /20, and 33 is refused as narrower
  // than /32.
  if (*prefix < kWidestScanPrefix || *prefix > kNarrowestPrefix) {
    warnings.push_back(fmt::format("{}: use máscara /20 ou menor (máx. 4096 IPs)", token));
    return false;
  }
  // Returns true even when the list is already full, so the token is still recorded as expanded
  // and a repeat of it skips.
  if (!list.full()) list.add_all(sources::expand_ipv4_network(*address, *prefix));
  return true;
}

// "a.b.c.d-e" or "a.b.c.d-w.x.y.z" whose start is an address: every address
// from start to end (true), or a warning.
bool add_range(TargetList& list, std::vector<std::string>& warnings, std::string_view token,
               std::uint32_t start) {
  // Only tokens that have a dash and a parsed start reach here, so find always succeeds.
  const std::string_view end_text = token.substr(token.find('-') + 1);
  std::optional<std::uint32_t> end = sources::parse_dotted_ipv4(end_text);
  if (!end) {
    if (const auto last = base::parse_unsigned_decimal<std::uint8_t>(end_text)) {
      end = (start & 0xFFFFFF00u) | *last;
    }
  }
  if (!end || *end < start || *end - start > kLongestRangeSpan) {
    warnings.push_back(fmt::format("{}: faixa inválida", token));
    return false;
  }
  // The 64-bit counter cannot wrap when the range ends at 255.255.255.255.
  for (std::uint64_t a = start; a <= *end && !list.full(); ++a) {
    list.add(sources::dotted_ipv4(static_cast<std::uint32_t>(a)));
  }
  return true;
}

// The job as the status reply writes it.
std::string write_job(const hub::DiscoveryJob& job) {
  std::string out;
  // Declaration order writes the keys as they are added rather than sorted.
  json::Writer writer(out, json::Layout::Compact, json::Order::Declaration);
  const auto optional_text = [&](std::string_view name, const std::optional<std::string>& text) {
    writer.key(name);
    if (text) {
      writer.string(*text);
    } else {
      // A time that was never set is written as JSON null.
      writer.null();
    }
  };
  writer.begin_object();
  writer.key("running");
  writer.boolean(job.running);
  optional_text("startedAt", job.startedAt);
  optional_text("finishedAt", job.finishedAt);
  writer.key("spec");
  writer.string(job.spec);
  sources::write_discovery_scanned(writer, job.scanned);
  sources::write_discovery_results(writer, job.results);
  sources::write_discovery_warnings(writer, job.warnings);
  writer.end_object();
  return out;
}

// The claim a scan request holds on the job from its running test until it
// has filled the job in; given back if the request ends before that (no
// address, or the request's task cancelled), so no scan is refused for ever.
class JobClaim {
 public:
  explicit JobClaim(std::shared_ptr<hub::CentralState> state) : state_(std::move(state)) {}
  JobClaim(const JobClaim&) = delete;
  JobClaim& operator=(const JobClaim&) = delete;
  // Runs on every exit before hand_over: an early co_return after the claim, or the coroutine
  // frame destroyed by cancellation.
  ~JobClaim() {
    if (!state_) return;
    state_->discovery.with([](hub::DiscoveryJob& job) { job.running = false; });
  }
  // The job is the scan's now: its end clears `running`.
  void hand_over() { state_.reset(); }

 private:
  // Null once handed over; the destructor then does nothing.
  std::shared_ptr<hub::CentralState> state_;
};

// The scan's end as stored: also when the scan task ends early.
class ScanEnd {
 public:
  explicit ScanEnd(std::shared_ptr<hub::CentralState> state) : state_(std::move(state)) {}
  ScanEnd(const ScanEnd&) = delete;
  ScanEnd& operator=(const ScanEnd&) = delete;
  // Passing nothing keeps the job's current results while still clearing running and stamping
  // finishedAt. After a store, this call does nothing.
  ~ScanEnd() { store({}); }

  void store(std::optional<std::vector<std::shared_ptr<const records::DiscoveredSource>>> results) {
    if (!state_) return;
    // The clock is read before the lock is taken, so the lock is not held during the clock call.
    std::string finished = base::local_timestamp_now();
    state_->discovery.with([&](hub::DiscoveryJob& job) {
      if (results) job.results = std::move(*results);
      job.running = false;
      job.finishedAt = std::move(finished);
    });
    // Reset so that the destructor's call is a no-op and the end is stored only once.
    state_.reset();
  }

 private:
  std::shared_ptr<hub::CentralState> state_;
};

}  // namespace

std::string scan_spec_text(std::string_view requested) {
  const std::string_view trimmed = base::trim_unicode(requested);
  return trimmed.empty() ? std::string("auto") : std::string(trimmed);
}

ScanTargets scan_targets(std::string_view spec, const std::vector<sources::LocalNetwork>& networks) {
  TargetList list;
  std::vector<std::string> warnings;
  // A block, range or "auto" typed again adds nothing new: it is not
  // expanded again, so a long text of repeats costs no more than one.
  std::unordered_set<std::string> expanded;
  // "auto" is tracked by this flag rather than in expanded because its match ignores case: "AUTO"
  // and "auto" are the same request.
  bool local_done = false;
  for (const std::string_view token : spec_tokens(spec)) {
    if (base::ascii_iequals(token, "auto")) {
      if (!local_done) add_local_networks(list, networks);
      local_done = true;
      continue;
    }
    if (expanded.contains(std::string(token))) continue;
    if (token.find('/') != std::string_view::npos) {
      // Only a token that expanded is remembered, so an invalid one warns again each time it
      // repeats.
      if (add_cidr(list, warnings, token)) expanded.emplace(token);
      continue;
    }
    const std::size_t dash = token.find('-');
    if (dash != std::string_view::npos) {
      // When the part before the dash is not an address, the token falls through to the host case,
      // so "cam-1" is kept as a host.
      if (const auto start = sources::parse_dotted_ipv4(token.substr(0, dash))) {
        if (add_range(list, warnings, token, *start)) expanded.emplace(token);
        continue;
      }
    }
    base::Endpoint endpoint = base::parse_endpoint(token);
    // IPv6 hosts get their brackets back; a token that yields no host is dropped without a
    // warning.
    if (!endpoint.host.empty()) list.add(base::bracket_ipv6_host(endpoint.host));
  }
  return list.take(std::move(warnings));
}

boost::asio::awaitable<net::Response> handle_discovery_status(std::shared_ptr<hub::CentralState> state,
                                                              net::Request& /*request*/) {
  // Copied under the lock and then written out without holding it.
  const hub::DiscoveryJob job = state->discovery.copy();
  co_return net::Response::json(200, write_job(job));
}

boost::asio::awaitable<net::Response> handle_start_scan(std::shared_ptr<hub::CentralState> state,
                                                        net::Request& request) {
  auto body = take_body<records::ScanReq>(request);
  if (!body.ok()) co_return body.error();
  const records::ScanReq scan = std::move(body).value();

  // Tested and claimed in one hold of the lock: two requests arriving
  // together cannot both start a scan.
  const bool claimed = state->discovery.with([](hub::DiscoveryJob& job) {
    if (job.running) return false;
    job.running = true;
    return true;
  });
  if (!claimed) co_return reply_error(409, "busca já em andamento");
  // From here, any co_return before hand_over releases the claim.
  JobClaim claim(state);

  const std::string spec = scan_spec_text(scan.spec);
  ScanTargets found = scan_targets(spec, sources::list_local_ipv4_networks());
  // Clearing running on this return is left to the claim's destructor.
  if (found.targets.empty()) co_return reply_error(400, "nenhum endereço para buscar");
  const std::size_t count = found.targets.size();

  // The reply body is built inside the edit, so change_config's response carries "scanning": N.
  ConfigEdit edit = [spec, count](records::Config& config) -> Expected<ConfigChangeDone, net::Response> {
    config.settings.scanRanges = spec;
    ConfigChangeDone done;
    done.reply["scanning"] = count;
    return done;
  };
  // Awaited before the job is filled in, so the text is saved before probing starts.
  net::Response reply = co_await change_config(state, std::move(edit));

  std::string started = base::local_timestamp_now();
  state->discovery.with([&](hub::DiscoveryJob& job) {
    job.spec = spec;
    job.results.clear();
    job.warnings = std::move(found.warnings);
    job.startedAt = std::move(started);
    job.finishedAt.reset();
    job.scanned = count;
    job.running = true;
  });
  // From here, clearing running is the scan task's duty, through its ScanEnd.
  claim.hand_over();

  // spawn's result is dropped: the task runs detached and reports only through the job.
  runtime::Runtime* runtime = co_await runtime::this_runtime();
  (void)runtime::spawn(
      *runtime, run_discovery_scan(state, std::move(found.targets), count, scan.vmixPort.value_or(8088),
                                   scan.obsPort.value_or(4455)));
  co_return reply;
}

boost::asio::awaitable<net::Response> handle_netinfo(std::shared_ptr<hub::CentralState> state,
                                                     net::Request& /*request*/) {
  json::Document subnets = json::Document::array();
  for (const sources::LocalNetwork& network : sources::list_local_ipv4_networks()) {
    subnets.push_back({{"cidr", network.cidr}, {"iface", network.iface}, {"ip", network.ip}});
  }
  const auto [remote_access, accept_agents] = state->config.read([](const records::Config& config) {
    return std::pair(config.settings.remoteAccess, config.settings.acceptAgents);
  });
  json::Document info = json::Document::object();
  info["acceptAgents"] = accept_agents;
  info["dataDir"] = state->dataDir.string();
  // listening is derived: it is true when remoteAccess or acceptAgents is on.
  info["listening"] = remote_access || accept_agents;
  info["port"] = state->port.load();
  info["remoteAccess"] = remote_access;
  info["reportsDir"] = state->reportsDir.string();
  info["subnets"] = std::move(subnets);
  // The snapshot format's version, not TVM_VERSION as the discovery reply sends.
  info["version"] = std::string(engine::kSnapshotVersion);
  co_return net::Response::json(200, json::write_document(info));
}

boost::asio::awaitable<void> run_discovery_scan(std::shared_ptr<hub::CentralState> state,
                                                std::vector<std::string> addresses, std::size_t count,
                                                std::uint16_t vmixPort, std::uint16_t obsPort) {
  sources::ScanPorts ports;
  ports.vmix = vmixPort;
  ports.obs = obsPort;
  ports.agent = sources::kScanAgentPort;
  // Default-constructed timings give the normal waits.
  const sources::ScanTimings timings;
  co_await run_discovery_scan(std::move(state), std::move(addresses), count, ports, timings);
}

boost::asio::awaitable<void> run_discovery_scan(std::shared_ptr<hub::CentralState> state,
                                                std::vector<std::string> addresses, std::size_t count,
                                                sources::ScanPorts ports, sources::ScanTimings timings) {
  // Constructed first, so every exit, cancellation during the scan included, clears running.
  ScanEnd end(state);
  std::shared_ptr<net::HttpClient> client = state->httpClient;
  const std::size_t parallel = sources::scan_parallelism();
  std::vector<records::DiscoveredSource> found =
      co_await sources::scan_for_sources(std::move(client), std::move(addresses), ports, timings, parallel);
  base::log_info(
      fmt::format("descoberta: {} host(s) varridos, {} fonte(s) encontradas", count, found.size()));
  std::vector<std::shared_ptr<const records::DiscoveredSource>> results;
  results.reserve(found.size());
  for (records::DiscoveredSource& source : found) {
    // Each result becomes a shared immutable record, so copies of the job share the records
    // instead of duplicating them.
    results.push_back(std::make_shared<const records::DiscoveredSource>(std::move(source)));
  }
  end.store(std::move(results));
}

}  // namespace tvm::server
