#include "simulators/vmix_simulator.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cassert>
#include <cmath>
#include <iterator>
#include <random>
#include <string_view>
#include <utility>

#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/http_server.h"
#include "net/router.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tvm::simulators {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---- state --------------------------------------------------------------------

SimulatorState::SimulatorState(SimulatorFlags initial, SimulatorHooks hooks)
    : flags_(initial), hooks_(std::move(hooks)) {}

// Returns the switches by value, so callers can build a document or sleep without holding the
// lock.
SimulatorFlags SimulatorState::copy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flags_;
}

namespace {

// The switches /mock knows, in the order they are applied.
struct ControlSwitch {
  const char* name;
  // A pointer to a member lets the single loop in apply_control set any of the five fields.
  bool SimulatorFlags::*member;
};
constexpr ControlSwitch kControlSwitches[] = {
    {"rec", &SimulatorFlags::rec},       {"multi", &SimulatorFlags::multi},
    {"stream", &SimulatorFlags::stream}, {"silent", &SimulatorFlags::silent},
    {"down", &SimulatorFlags::down},
};

}  // namespace

std::string SimulatorState::apply_control(const std::map<std::string, std::string>& query) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Query keys not in the table are ignored, and any other value turns a switch off. For example,
  // ?rec=TRUE&down=1 turns rec off and down on.
  for (const ControlSwitch& s : kControlSwitches) {
    auto it = query.find(s.name);
    if (it == query.end()) continue;
    // Case-sensitive on purpose: only "true" and "1" switch on.
    flags_.*s.member = it->second == "true" || it->second == "1";
  }
  // The report is formatted while the lock is still held, so it shows the state exactly as this
  // call left it; fmt prints the bools as true or false.
  return fmt::format("rec={} multi={} stream={} silent={} down={}", flags_.rec, flags_.multi, flags_.stream,
                     flags_.silent, flags_.down);
}

Clock::time_point SimulatorState::now() const {
  return hooks_.clock ? hooks_.clock() : Clock::now();
}

std::string SimulatorState::document(const SimulatorFlags& flags) const {
  // A set meter hook replaces the thread's generator, so tests get fixed meter values.
  if (hooks_.meter) return build_simulated_vmix_xml(flags, now(), hooks_.meter);
  return build_simulated_vmix_xml(flags, now(), draw_master_meter);
}

std::shared_ptr<SimulatorState> make_simulator_state(std::uint16_t index, SimulatorHooks hooks) {
  SimulatorFlags flags;
  // Uses the same clock hook as now(), so with a test clock the elapsed time starts at zero from
  // that clock's value.
  flags.created_at = hooks.clock ? hooks.clock() : Clock::now();
  // Index 0 becomes instance number 1, which then appears in the preset and recording file names.
  flags.number = static_cast<std::uint16_t>(index + 1);
  return std::make_shared<SimulatorState>(flags, std::move(hooks));
}

// ---- the document -------------------------------------------------------------

double draw_master_meter() {
  // Seeded once per thread from the kernel; the meters only need to look alive.
  thread_local std::mt19937_64 generator = [] {
    std::uint64_t seed = 0;
    base::fill_os_random(&seed, sizeof(seed));
    return std::mt19937_64(seed);
  }();
  // The top 53 bits, scaled by 2^-53, give every multiple of 2^-53 in [0, 1) exactly.
  const double unit = static_cast<double>(generator() >> 11) * 0x1.0p-53;  // [0, 1)
  const double value = 0.1 + 0.7 * unit;
  // Rounding of the sum may touch the upper bound; the interval is half-open.
  return value < 0.8 ? value : std::nextafter(0.8, 0.0);
}

std::string build_simulated_vmix_xml(const SimulatorFlags& flags, Clock::time_point now,
                                     const MeterDraw& meter) {
  // A clock reading earlier than created_at counts as zero elapsed time rather than a negative
  // duration.
  const auto elapsed = now > flags.created_at ? now - flags.created_at : Clock::duration::zero();
  // Truncated to whole seconds; this t feeds both the recording duration and the active input.
  const auto t =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  // The program input alternates every 20 seconds: t from 0 to 19 gives 1, 20 to 39 gives 2, and
  // 40 gives 1 again.
  const unsigned active = (t / 20) % 2 == 0 ? 1 : 2;
  double x = 0.0;
  double y = 0.0;
  // When the instance is silent the meter is never called, and both meters print as 0.0000.
  if (!flags.silent) {
    x = meter();
    y = meter();
  }
  auto word = [](bool on) { return on ? "True" : "False"; };

  std::string out;
  out.reserve(1100);
  auto it = std::back_inserter(out);
  // {:02} pads the instance number, so number 3 gives Sala03.
  fmt::format_to(it,
                 "<vmix><version>28.0.0.42</version><edition>4K</edition>"
                 "<preset>C:\\Eventos\\Sala{:02}.vmix</preset><inputs>\n",
                 flags.number);
  out +=
      "<input key=\"k1\" number=\"1\" type=\"Capture\" title=\"CAM A \u00b7 Palco\" state=\"Running\" "
      "position=\"0\" duration=\"0\" loop=\"False\">CAM A \u00b7 Palco</input>\n"
      "<input key=\"k2\" number=\"2\" type=\"Capture\" title=\"CAM B \u00b7 Plateia\" state=\"Running\">"
      "CAM B \u00b7 Plateia</input>\n"
      "<input key=\"k3\" number=\"3\" type=\"SRT\" title=\"SRT Remoto\" state=\"Running\">SRT "
      "Remoto</input>\n"
      "<input key=\"k4\" number=\"4\" type=\"PowerPoint\" title=\"Slides &amp; Vinhetas\" state=\"Paused\">"
      "Slides</input></inputs>\n"
      "<overlays><overlay number=\"1\"/></overlays><preview>2</preview>";
  fmt::format_to(it, "<active>{}</active><fadeToBlack>False</fadeToBlack>\n", active);
  // The duration attribute grows with t whether or not rec is on; only the element text follows
  // the switch.
  fmt::format_to(it,
                 "<recording duration=\"{}\" filename1=\"C:\\Gravacoes\\sala{:02}.mp4\">{}</recording>"
                 "<external>False</external>\n",
                 t, flags.number, word(flags.rec));
  // {0} is used twice, so channel1 and the element text always agree.
  fmt::format_to(it,
                 "<streaming channel1=\"{0}\" channel2=\"False\">{0}</streaming><playList>False</playList>"
                 "<multiCorder>{1}</multiCorder><fullscreen>False</fullscreen>\n",
                 word(flags.stream), word(flags.multi));
  fmt::format_to(it,
                 "<audio><master volume=\"100\" muted=\"False\" meterF1=\"{:.4f}\" meterF2=\"{:.4f}\" "
                 "headphonesVolume=\"74\"/></audio></vmix>",
                 x, y);
  return out;
}

std::string build_simulated_vmix_xml(const SimulatorFlags& flags) {
  return build_simulated_vmix_xml(flags, Clock::now(), draw_master_meter);
}

// ---- HTTP ---------------------------------------------------------------------

asio::awaitable<net::Response> handle_simulated_vmix_api(std::shared_ptr<SimulatorState> state) {
  // The switches are read once on arrival. A /mock change during the delay does not alter this
  // reply, but its time and meters are taken when it is built.
  const SimulatorFlags flags = state->copy();
  // A down instance still answers, only too late for a polling client; the
  // switches stay as read on arrival.
  if (flags.down) co_await runtime::sleep_for(state->down_delay());
  co_return net::Response::bytes(200, "text/xml; charset=utf-8", state->document(flags));
}

net::Response handle_simulator_control(SimulatorState& state,
                                       const std::map<std::string, std::string>& query) {
  // The status is always 200; unknown keys only leave the report unchanged.
  return net::Response::text(200, state.apply_control(query));
}

std::shared_ptr<const net::Router> make_vmix_simulator_router(const std::shared_ptr<SimulatorState>& state) {
  auto router = std::make_shared<net::Router>();
  // Both paths share one handler, and the lambda's captured pointer keeps the state alive as long
  // as the router.
  net::Handler api = [state](net::Request&) { return handle_simulated_vmix_api(state); };
  router->add("GET", "/api/", api);
  router->add("GET", "/api", api);
  // Wraps the synchronous control handler in a coroutine to fit the router's handler type.
  router->add("GET", "/mock", [state](net::Request& request) -> asio::awaitable<net::Response> {
    co_return handle_simulator_control(*state, request.query);
  });
  return router;
}

asio::awaitable<void> serve_vmix_simulator_http(net::Listener listener,
                                                std::shared_ptr<const net::Router> router) {
  // Nothing is reported: a server that stops ends this task silently.
  Result<void> ended = co_await net::serve(std::move(listener), std::move(router));
  (void)ended;
}

// ---- TCP API ------------------------------------------------------------------

namespace {

// "XML" in any case, blanks around allowed; every other command is ignored.
bool is_xml_command(std::string_view line) {
  // The length check runs on the trimmed text, so "XMLX" or "X ML" fail.
  const std::string_view command = base::trim_unicode(line);
  if (command.size() != 3) return false;
  constexpr std::string_view kXml = "xml";
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = command[i];
    // Lowering is ASCII-only; a byte outside A to Z is compared unchanged, so any non-ASCII byte
    // fails the match.
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kXml[i]) return false;
  }
  return true;
}

// One TCP API connection: answers every XML line with "XML {length}\r\n" and
// the document; ends on end of stream, invalid UTF-8, a line over the cap, a
// write failure or time-out, a silence past the idle time-out, or an XML
// command while the instance is down.
asio::awaitable<void> serve_vmix_simulator_tcp_session(tcp::socket socket, net::ConnectionSlot slot,
                                                       std::shared_ptr<SimulatorState> state,
                                                       TcpApiOptions options) {
  // A beast tcp_stream gives each read and write its own expiry through expires_after.
  boost::beast::tcp_stream stream(std::move(socket));
  // async_read_until may read past the line feed; the surplus stays in pending and is consumed by
  // the next iteration before any new read.
  std::string pending;
  for (;;) {
    // The idle timer is reset before each read, so only silence between commands counts.
    stream.expires_after(options.idle_timeout);
    // The buffer cap makes a line of 64 KiB or more without a line feed fail with not_found
    // instead of growing pending.
    auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(pending, kMaxTcpCommandLine),
                                                   '\n', asio::as_tuple(asio::use_awaitable));
    std::string line;
    // The last line may end with the stream instead of a line feed; nothing
    // can follow it.
    const bool last = ec == asio::error::eof;
    if (!ec) {
      // n counts up to and including the line feed, so the line keeps its terminator for the trim
      // to handle.
      line = pending.substr(0, n);
      pending.erase(0, n);
    } else if (last && !pending.empty()) {
      line = std::move(pending);
      pending.clear();
    } else {
      co_return;  // closed, failed, idle too long, or a line past the cap (not_found)
    }
    if (!base::is_valid_utf8(line)) co_return;
    // A line that is not XML is skipped; if it was the last line, the session ends.
    if (!is_xml_command(line)) {
      if (last) co_return;
      continue;
    }

    slot.set_state(net::PeerState::kBusy);
    const SimulatorFlags flags = state->copy();
    // The slot is already marked busy; a down instance closes the connection without writing
    // anything.
    if (flags.down) co_return;  // an unresponsive instance drops the connection
    const std::string document = state->document(flags);
    // The length is the document's byte count. A 1000-byte document is sent as "XML 1000\r\n"
    // followed by the document, with no trailing line feed.
    const std::string answer = fmt::format("XML {}\r\n{}", document.size(), document);
    stream.expires_after(options.write_timeout);
    auto [wec, written] =
        co_await asio::async_write(stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    (void)written;
    // After answering a last, unterminated line the session closes, because no more input can
    // arrive.
    if (wec || last) co_return;
    slot.set_state(net::PeerState::kIdle);
  }
}

}  // namespace

asio::awaitable<void> run_vmix_simulator_tcp(net::Listener listener, std::shared_ptr<SimulatorState> state,
                                             TcpApiOptions options) {
  std::shared_ptr<net::ConnectionRegistry> registry = options.registry;
  // Without a registry from the caller, each call makes its own, sized by limits.max_connections.
  if (!registry) registry = std::make_shared<net::ConnectionRegistry>(options.limits.max_connections);
  const net::ConnectionLimits limits = options.limits;
  // Every connection's session gets its own copy of options and a share of the state.
  net::ConnectionHandler session = [state, options](tcp::socket socket, net::ConnectionSlot slot) {
    return serve_vmix_simulator_tcp_session(std::move(socket), std::move(slot), state, options);
  };
  // Nothing is reported: a listener that fails for good ends this task
  // silently, as the HTTP side does.
  Result<void> ended =
      co_await net::accept_connections(std::move(listener), std::move(registry), limits, std::move(session));
  (void)ended;
}

asio::awaitable<void> run_vmix_simulator_tcp(net::Listener listener, std::shared_ptr<SimulatorState> state) {
  return run_vmix_simulator_tcp(std::move(listener), std::move(state), TcpApiOptions());
}

// ---- one instance -----------------------------------------------------------------

Result<SimulatorInstance> start_vmix_simulator_instance(runtime::Runtime& runtime, std::uint16_t index,
                                                        std::uint16_t http_port, std::uint16_t tcp_port,
                                                        SimulatorHooks hooks) {
  SimulatorInstance instance;
  // The router and both server tasks all hold this one state.
  instance.state = make_simulator_state(index, std::move(hooks));
  auto router = make_vmix_simulator_router(instance.state);

  Result<net::Listener> tcp_listener = net::bind_listener("127.0.0.1", tcp_port);
  if (!tcp_listener) return make_error(tcp_listener.error());
  // The port stored is the one the listener reports, not the one requested.
  instance.tcpPort = tcp_listener->port();
  // The TCP task starts before the HTTP bind is tried.
  runtime::spawn(runtime, run_vmix_simulator_tcp(std::move(*tcp_listener), instance.state));

  Result<net::Listener> http_listener = net::bind_listener("127.0.0.1", http_port);
  // On this error the instance is discarded, but the TCP task spawned above keeps running with its
  // own share of the state.
  if (!http_listener) return make_error(http_listener.error());
  instance.httpPort = http_listener->port();
  runtime::spawn(runtime, serve_vmix_simulator_http(std::move(*http_listener), std::move(router)));
  return instance;
}

}  // namespace tvm::simulators
