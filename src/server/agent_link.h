#pragma once
// The central's end of the agent link: the WebSocket GET /api/agent/ws, one
// session per connected agent (hello, admission, then its samples, previews
// and pings) and the session's writer, which sends what is queued for the
// agent. The decisions a session takes on the agent's words (the address
// text, the identity's length, the hello's texts, the rejection, the pacing
// of failed pairings) are plain functions, tested without a network.
//
// Samples never run through the evaluation here: the session hands them to a
// SampleSink (the central's evaluation thread), so an I/O worker never waits
// on the history database.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/router.h"
#include "net/websocket.h"
#include "records/json/document.h"
#include "records/live.h"
#include "runtime/unbounded_queue.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

// Where an approved agent's samples go: the room they are evaluated for and
// the sample. Called on an I/O worker; must return at once.
using SampleSink = std::function<void(std::uint32_t room_id, records::Sample sample)>;

// Largest incoming message of an agent the central let in (a preview's
// Base64 fits).
inline constexpr std::size_t kAgentMessageLimit = 8'388'608;
// Largest incoming message before that: the hello, and every message of an
// agent waiting for the operator, previews included. Anyone on the network
// can open such a link; it must not take more of the central than this.
inline constexpr std::size_t kWaitingAgentMessageLimit = 65'536;
// Largest preview image filed; one byte under 4 MiB.
inline constexpr std::size_t kMaxAgentPreviewBytes = 4'194'303;
// Each text of a hello is cut to this many bytes before it is logged or kept.
inline constexpr std::size_t kHelloTextLimit = 256;
inline constexpr std::size_t kMinAgentIdBytes = 8;
inline constexpr std::size_t kMaxAgentIdBytes = 64;

inline constexpr std::string_view kAgentsRefused = "esta central n\xC3\xA3o est\xC3\xA1 aceitando agentes";
inline constexpr std::string_view kBrowserOriginRefused =
    "agentes n\xC3\xA3o enviam Origin: conex\xC3\xA3o recusada";

struct AgentLinkOptions {
  AgentLinkOptions() = default;

  // The hello must come within this; then at most this between two messages.
  std::chrono::milliseconds hello_timeout{10'000};
  std::chrono::milliseconds idle_timeout{20'000};
  // Sessions left pending by their admission at once; one past it ends
  // right after its admission. Each of them holds a connection and an entry
  // in the agents' list without having proved anything. Sessions awaiting
  // the hello are not counted (the web server's connection cap and the
  // hello's time-out bound them), nor welcomed ones: a peer without a key
  // cannot lock agents bound to rooms out.
  std::size_t max_unapproved = 256;
  // Failed pairings of one address before its hellos are paced, and the
  // pace: one admission per interval.
  std::size_t free_pairing_failures = 3;
  std::chrono::milliseconds pairing_interval{1'000};
  // The wait a paced hello pays before its admission; empty: a timer of the
  // run time. Tests hand one that records the wait and returns at once.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pairing_wait;
  // Called once an upgraded connection is over and its session has recorded
  // its end (tests wait on it instead of guessing when the central saw the
  // link go).
  std::function<void()> on_session_end;
};

// The address as an agent's entry and the log show it: "127.0.0.1" for any
// loopback peer (127.x.x.x, ::1, or 127.x.x.x mapped into IPv6), else the IP
// in its standard text, an IPv4 address mapped into IPv6 as the IPv4 one.
std::string agent_ip_text(std::string_view peer_ip);

// An identity of 8 to 64 bytes (UTF-8 bytes, not characters).
bool agent_id_length_ok(std::string_view agent_id);

// An agent's text as the central logs and keeps it: control characters (C0,
// DEL, C1) become blanks, then at most kHelloTextLimit bytes, cut before a
// UTF-8 sequence rather than through it.
std::string clean_agent_text(std::string_view text);
// The hello with every member cleaned so.
records::AgentHello clean_hello(records::AgentHello hello);

// The hello of the link's first message: a JSON text whose object has "t"
// "hello", read as an AgentHello, its agentId 8..64 bytes; nothing otherwise.
std::optional<records::AgentHello> read_first_hello(const net::WsEvent& first);

// {"id":...,"t":"pong"} for a ping: the ping's "id" as it came, null when
// it has none.
std::string pong_for(const records::json::Document& ping);

// Whether the writer closes the link after this text: only the refusal
// itself, an object whose "t" is "rejected". A room or event named
// "rejected" inside a welcome does not close it.
bool is_rejection(std::string_view text);

// Whether this text gives the agent its room (an object whose "t" is
// "welcome" or "config"): only an approved agent gets one, and the agent
// sends its readings and previews once it has it. The writer lifts the
// link's message limit to kAgentMessageLimit before sending it.
bool is_room_assignment(std::string_view text);

// Failed pairings per address (a hello with a key that left it pending).
// After `free_failures` failures an address's hellos are admitted one per
// `interval`: each reserves the next free turn, so hellos sent side by side
// wait one after another. At most `max_addresses` are remembered; an address
// idle for `forget_after` is forgotten, and when the table is full the
// longest idle goes first.
class PairingPacer {
 public:
  using Clock = std::chrono::steady_clock;

  PairingPacer(std::size_t free_failures, Clock::duration interval, std::size_t max_addresses = 4096,
               Clock::duration forget_after = std::chrono::minutes(10));

  // How long the hello of `ip` arriving at `now` waits before its admission.
  Clock::duration reserve(const std::string& ip, Clock::time_point now);
  void record_failure(const std::string& ip, Clock::time_point now);
  // A hello admitted: the address starts afresh.
  void record_success(const std::string& ip);

  std::size_t addresses() const;

 private:
  struct Entry {
    std::size_t failures = 0;
    Clock::time_point nextTurn{};
    Clock::time_point lastActivity{};
  };
  void make_room(Clock::time_point now);

  std::size_t free_failures_;
  Clock::duration interval_;
  std::size_t max_addresses_;
  Clock::duration forget_after_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// What every session of one server shares: the state, where samples go, the
// options, the count of pending sessions and the pairing pacer.
class AgentLink : public std::enable_shared_from_this<AgentLink> {
 public:
  AgentLink(std::shared_ptr<hub::CentralState> state, SampleSink samples, AgentLinkOptions options);

  hub::CentralState& state() { return *state_; }
  const AgentLinkOptions& options() const { return options_; }
  PairingPacer& pacer() { return pacer_; }
  void deliver(std::uint32_t room_id, records::Sample sample) const;

  // A place among the pending sessions, or nothing when they are all
  // taken. Released when the last copy goes, or by release().
  class WaitingPlace;
  std::shared_ptr<WaitingPlace> take_waiting_place();

 private:
  std::shared_ptr<hub::CentralState> state_;
  SampleSink samples_;
  AgentLinkOptions options_;
  PairingPacer pacer_;
  std::atomic<std::size_t> waiting_{0};
};

class AgentLink::WaitingPlace {
 public:
  explicit WaitingPlace(std::atomic<std::size_t>& count) : count_(&count) {}
  ~WaitingPlace() { release(); }
  WaitingPlace(const WaitingPlace&) = delete;
  WaitingPlace& operator=(const WaitingPlace&) = delete;
  void release() {
    if (count_ != nullptr) count_->fetch_sub(1);
    count_ = nullptr;
  }
  bool held() const { return count_ != nullptr; }

 private:
  std::atomic<std::size_t>* count_;
};

// GET /api/agent/ws: the upgrade refusals (malformed upgrade, an Origin
// header, agents not accepted), else the upgrade, whose connection runs
// run_agent_session.
boost::asio::awaitable<net::Response> handle_agent_ws(std::shared_ptr<AgentLink> link, net::Request& request);

// One agent's session on an accepted connection, to its end. Left pending
// by its admission, it takes a place among the pending sessions, and ends
// at once when none is free.
boost::asio::awaitable<void> run_agent_session(net::WsConnection ws, std::shared_ptr<AgentLink> link,
                                               std::string peer_ip);

// Sends the queued texts in order until the queue closes or a send fails;
// admits the link to full-size messages before a room assignment; after
// the refusal it closes the link (no status code) and ends.
boost::asio::awaitable<void> forward_agent_messages(net::WsLink link,
                                                    runtime::UnboundedQueue<std::string>::Receiver queue);

}  // namespace tvm::server
