#include "server/agent_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <initializer_list>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "base/timestamps.h"
#include "engine/agent_admission.h"
#include "hub/central_state.h"
#include "net/raw_connection.h"
#include "net/websocket_server.h"
#include "records/config.h"
#include "records/source_kinds.h"
#include "runtime/task.h"

namespace tvm::server {

namespace json = records::json;
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// The session's entry, when it is still the one this session wrote.
template <class F>
auto with_own_entry(hub::Agents& agents_in, const std::string& agent_id, std::uint64_t tag, F&& f) {
  return agents_in.with([&](std::map<std::string, hub::AgentInfo>& agents) {
    const auto it = agents.find(agent_id);
    hub::AgentInfo* entry = it != agents.end() && it->second.sessionTag == tag ? &it->second : nullptr;
    return std::forward<F>(f)(entry);
  });
}

bool own_entry_approved(hub::Agents& agents, const std::string& agent_id, std::uint64_t tag) {
  return with_own_entry(agents, agent_id, tag,
                        [](const hub::AgentInfo* entry) { return entry != nullptr && entry->approved; });
}

// One admitted session: who it is and what it owns until it ends.
class AgentSession {
 public:
  AgentSession(std::shared_ptr<AgentLink> link, records::AgentHello hello, std::string ip)
      : link_(std::move(link)), state_(link_->state()), hello_(std::move(hello)), ip_(std::move(ip)) {}

  // The end of the session, also when its task is cancelled: the writer
  // stops (what is still queued is not sent), the entry it owns is let go.
  // NOLINTNEXTLINE(bugprone-exception-escape): only a broken mutex or no memory throws
  ~AgentSession() {
    if (place_) place_->release();
    try {
      writer_.cancel();
      finish();
    } catch (const std::exception& e) {
      base::log_warn(fmt::format("fim da sessão do agente: {}", e.what()));
    }
  }
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  asio::awaitable<void> run(net::WsConnection& ws) {
    auto queue = runtime::make_unbounded_queue<std::string>();
    outbox_.emplace(std::move(queue.first));
    tag_ = base::thread_random_u64();
    started_ = true;

    base::log_info(fmt::format("agente conectado: {} ({}) v{}", hello_.hostname, ip_, hello_.version));
    const bool admitted = co_await admit();
    if (!admitted) co_return;  // no place left among the pending: told nothing
    // The writer starts once the admission's bookkeeping is done: the agent
    // hears its "welcome" or "pending" (queued by the admission) only when
    // its next hello would already find the pairing count settled.
    runtime::Runtime* runtime = co_await runtime::this_runtime();
    writer_ = runtime::spawn(*runtime, forward_agent_messages(ws.link(), std::move(queue.second)));

    const auto idle = link_->options().idle_timeout;
    for (;;) {
      net::WsEvent event = co_await ws.read(idle);
      // An agent the operator approved meanwhile no longer counts among
      // those waiting; noticed before its message is answered.
      if (place_ && place_->held() && own_entry_approved(state_.agents, hello_.agentId, tag_))
        place_->release();
      if (auto* message = std::get_if<net::WsMessage>(&event)) {
        if (!message->binary) co_await on_text(message->data);
      } else if (!std::holds_alternative<net::WsControl>(event)) {
        co_return;  // closed, failed, too big or silent for too long
      }
    }
  }

 private:
  // Whether the session goes on: false for a pending agent that found no
  // place among the pending sessions.
  asio::awaitable<bool> admit() {
    PairingPacer& pacer = link_->pacer();
    const Clock::duration delay = pacer.reserve(ip_, Clock::now());
    if (delay > Clock::duration::zero()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(delay);
      if (link_->options().pairing_wait) {
        co_await link_->options().pairing_wait(wait);
      } else {
        co_await runtime::sleep_for(wait);
      }
    }
    // The admission may save config.json and writes an audit row: off the
    // I/O workers.
    auto job = [state = &state_, hello = hello_, ip = ip_, outbox = *outbox_, tag = tag_] {
      engine::admit_agent(*state, hello, ip, outbox, tag);
    };
    co_await runtime::run_blocking(std::move(job));

    if (own_entry_approved(state_.agents, hello_.agentId, tag_)) {
      pacer.record_success(ip_);
      co_return true;
    }
    // A key that did not admit the agent is a failed guess. Counted before
    // the writer starts, so the agent's next hello, which may follow its
    // "pending" at once, already finds it.
    if (!base::trim_unicode(hello_.key).empty()) pacer.record_failure(ip_, Clock::now());
    // Only a pending agent needs a place: one welcomed into its room is let
    // in however many others wait, so keyless peers holding sessions open
    // cannot lock the rooms' own agents out.
    place_ = link_->take_waiting_place();
    if (place_) co_return true;
    base::log_warn(fmt::format("agentes demais aguardando aprovação; conexão de {} encerrada", ip_));
    co_return false;
  }

  asio::awaitable<void> on_text(const std::string& text) {
    auto parsed = json::parse_document(text);
    if (!parsed.ok() || !parsed->is_object()) co_return;
    const json::Document& message = *parsed;
    const auto type = message.find("t");
    if (type == message.end() || !type->is_string()) co_return;
    const std::string& word = type->get_ref<const std::string&>();
    if (word == "ping") {
      (void)outbox_->send(pong_for(message));
    } else if (word == "status") {
      co_await on_status(message);
    } else if (word == "preview") {
      on_preview(message);
    }
  }

  asio::awaitable<void> on_status(const json::Document& message) {
    const auto member = message.find("sample");
    const json::Document none;
    auto read = records::read_sample(member == message.end() ? none : *member);
    if (!read.ok()) {
      base::log_warn(fmt::format("amostra inválida do agente {}: {}", hello_.hostname,
                                 clean_agent_text(read.error().text())));
      co_return;
    }
    const std::optional<std::uint32_t> room_id = touch_entry();
    if (!room_id) co_return;
    // The room's kind from what the agent's sample names as running.
    const std::optional<records::SourceKind> running = records::readable_kind_of_label(read->software);
    using KindWord = records::KeptWord<records::SourceKind>;
    const std::optional<KindWord> kind =
        state_.config.read([&](const records::Config& config) -> std::optional<KindWord> {
          for (const records::Room& room : config.rooms) {
            if (room.id != *room_id) continue;
            if (room.via != records::Via::Agent || room.agentId != hello_.agentId) return std::nullopt;
            return room.kind;
          }
          return std::nullopt;
        });
    if (!kind) co_return;
    if (running && !(*kind == *running)) {
      auto job = [state = &state_, id = *room_id, software = *running] {
        engine::set_room_software_from_agent(state->config, state->feed, id, software);
      };
      co_await runtime::run_blocking(std::move(job));
    }
    link_->deliver(*room_id, std::move(read).value());
  }

  // The entry's last contact, when this session still owns it; the room its
  // samples count for, when it is approved into one.
  std::optional<std::uint32_t> touch_entry() {
    const std::string now = base::local_timestamp_now();
    return with_own_entry(state_.agents, hello_.agentId, tag_,
                          [&](hub::AgentInfo* entry) -> std::optional<std::uint32_t> {
                            if (entry == nullptr) return std::nullopt;
                            entry->lastSeenInstant = Clock::now();
                            entry->lastSeen = now;
                            if (!entry->approved) return std::nullopt;
                            return entry->roomId;
                          });
  }

  void on_preview(const json::Document& message) {
    const auto member = message.find("jpeg");
    if (member == message.end() || !member->is_string()) return;
    std::optional<std::string> bytes = base::base64_decode(member->get_ref<const std::string&>());
    if (!bytes || bytes->size() > kMaxAgentPreviewBytes) return;
    std::vector<std::uint8_t> jpeg(bytes->begin(), bytes->end());
    bytes.reset();
    engine::store_agent_preview(state_, hello_.agentId, tag_, std::move(jpeg));
  }

  void finish() {
    if (!started_) return;
    base::log_info(fmt::format("agente desconectado: {}", hello_.hostname));
    state_.agents.with([&](std::map<std::string, hub::AgentInfo>& agents) {
      const auto it = agents.find(hello_.agentId);
      if (it == agents.end() || it->second.sessionTag != tag_) return;
      it->second.connected = false;
      if (!it->second.approved) agents.erase(it);
    });
    state_.feed.mark_dirty();
  }

  std::shared_ptr<AgentLink> link_;
  hub::CentralState& state_;
  records::AgentHello hello_;
  std::string ip_;
  std::shared_ptr<AgentLink::WaitingPlace> place_;
  std::optional<hub::AgentOutbox> outbox_;
  runtime::TaskHandle<void> writer_;
  std::uint64_t tag_ = 0;
  bool started_ = false;
};

// Tells the link's hook that an upgraded connection is over, once its
// session has let go of everything (its place among the waiting included).
struct ConnectionEnd {
  const AgentLinkOptions* options;
  explicit ConnectionEnd(const AgentLinkOptions* hooks) : options(hooks) {}
  ConnectionEnd(const ConnectionEnd&) = delete;
  ConnectionEnd& operator=(const ConnectionEnd&) = delete;
  ~ConnectionEnd() {
    if (options->on_session_end) options->on_session_end();
  }
};

asio::awaitable<void> accept_agent_connection(net::RawConnection raw, net::Request request,
                                              std::shared_ptr<AgentLink> link) {
  const ConnectionEnd end{&link->options()};
  net::WsServerOptions options;
  options.message_limit = kAgentMessageLimit;
  options.unadmitted_message_limit = kWaitingAgentMessageLimit;
  options.admission_timeout = link->options().hello_timeout;
  // The session's own reads time the silence between messages.
  options.idle_timeout = std::chrono::milliseconds(0);
  auto ws = co_await net::ws_accept(std::move(raw), request, options);
  if (!ws) co_return;
  std::string peer_ip = request.peer_ip;
  co_await run_agent_session(std::move(*ws), link, std::move(peer_ip));
}

}  // namespace

std::string agent_ip_text(std::string_view peer_ip) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(peer_ip, ec);
  if (ec) return std::string(peer_ip);
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_loopback()) return "127.0.0.1";
  return address.to_string();
}

bool agent_id_length_ok(std::string_view agent_id) {
  return agent_id.size() >= kMinAgentIdBytes && agent_id.size() <= kMaxAgentIdBytes;
}

std::string clean_agent_text(std::string_view text) {
  return base::clean_peer_text(text, kHelloTextLimit);
}

records::AgentHello clean_hello(records::AgentHello hello) {
  for (std::string* text :
       {&hello.agentId, &hello.hostname, &hello.room, &hello.key, &hello.version, &hello.software}) {
    *text = clean_agent_text(*text);
  }
  return hello;
}

std::optional<records::AgentHello> read_first_hello(const net::WsEvent& first) {
  const auto* message = std::get_if<net::WsMessage>(&first);
  if (message == nullptr || message->binary) return std::nullopt;
  auto parsed = json::parse_document(message->data);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const auto type = parsed->find("t");
  if (type == parsed->end() || !type->is_string() || type->get_ref<const std::string&>() != "hello") {
    return std::nullopt;
  }
  auto hello = records::read_agent_hello(*parsed);
  if (!hello.ok() || !agent_id_length_ok(hello->agentId)) return std::nullopt;
  return std::move(hello).value();
}

std::string pong_for(const json::Document& ping) {
  json::Document pong = json::Document::object();
  const auto id = ping.find("id");
  pong["id"] = id == ping.end() ? json::Document(nullptr) : *id;
  pong["t"] = "pong";
  return json::write_document(pong);
}

namespace {

// Whether `text` is an object whose "t" is one of `words`. Most texts hold
// none of the quoted words; only those that do are parsed.
bool has_type(std::string_view text, std::initializer_list<std::string_view> words) {
  const bool mentioned = std::any_of(words.begin(), words.end(), [&](std::string_view word) {
    return text.find(fmt::format("\"{}\"", word)) != std::string_view::npos;
  });
  if (!mentioned) return false;
  auto parsed = json::parse_document(text);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const auto type = parsed->find("t");
  if (type == parsed->end() || !type->is_string()) return false;
  const std::string& found = type->get_ref<const std::string&>();
  return std::find(words.begin(), words.end(), found) != words.end();
}

}  // namespace

bool is_rejection(std::string_view text) {
  return has_type(text, {"rejected"});
}

bool is_room_assignment(std::string_view text) {
  return has_type(text, {"welcome", "config"});
}

PairingPacer::PairingPacer(std::size_t free_failures, Clock::duration interval, std::size_t max_addresses,
                           Clock::duration forget_after)
    : free_failures_(free_failures),
      interval_(interval),
      max_addresses_(std::max<std::size_t>(max_addresses, 1)),
      forget_after_(forget_after) {}

Clock::duration PairingPacer::reserve(const std::string& ip, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(ip);
  if (it == entries_.end()) return Clock::duration::zero();
  Entry& entry = it->second;
  if (now - entry.lastActivity >= forget_after_) {
    entries_.erase(it);
    return Clock::duration::zero();
  }
  entry.lastActivity = now;
  if (entry.failures < free_failures_) return Clock::duration::zero();
  const Clock::time_point turn = std::max(now, entry.nextTurn);
  entry.nextTurn = turn + interval_;
  return turn - now;
}

void PairingPacer::record_failure(const std::string& ip, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(ip);
  if (it == entries_.end()) {
    make_room(now);
    it = entries_.emplace(ip, Entry{}).first;
  }
  Entry& entry = it->second;
  ++entry.failures;
  entry.lastActivity = now;
  // The turn after the failure that starts the pacing is a full interval
  // away; later ones were reserved when their hellos came.
  if (entry.failures == free_failures_) entry.nextTurn = std::max(entry.nextTurn, now + interval_);
}

void PairingPacer::record_success(const std::string& ip) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(ip);
}

std::size_t PairingPacer::addresses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void PairingPacer::make_room(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.lastActivity >= forget_after_; });
  if (entries_.size() < max_addresses_) return;
  const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.lastActivity < b.second.lastActivity;
  });
  entries_.erase(oldest);
}

AgentLink::AgentLink(std::shared_ptr<hub::CentralState> state, SampleSink samples, AgentLinkOptions options)
    : state_(std::move(state)),
      samples_(std::move(samples)),
      options_(std::move(options)),
      pacer_(options_.free_pairing_failures, options_.pairing_interval) {}

void AgentLink::deliver(std::uint32_t room_id, records::Sample sample) const {
  if (samples_) samples_(room_id, std::move(sample));
}

std::shared_ptr<AgentLink::WaitingPlace> AgentLink::take_waiting_place() {
  std::size_t current = waiting_.load();
  do {
    if (current >= options_.max_unapproved) return nullptr;
  } while (!waiting_.compare_exchange_weak(current, current + 1));
  return std::make_shared<WaitingPlace>(waiting_);
}

asio::awaitable<net::Response> handle_agent_ws(std::shared_ptr<AgentLink> link, net::Request& request) {
  if (auto refusal = net::websocket_upgrade_refusal(request)) co_return std::move(*refusal);
  // Agents send no Origin; a browser always does. A page must not pose as
  // an agent from the operator's own machine.
  if (request.header("Origin")) co_return net::Response::text(403, std::string(kBrowserOriginRefused));
  const bool accepting =
      link->state().config.read([](const records::Config& config) { return config.settings.acceptAgents; });
  if (!accepting) co_return net::Response::text(403, std::string(kAgentsRefused));
  co_return net::Response::take_over(
      [link = std::move(link)](net::RawConnection raw, net::Request taken) mutable {
        return accept_agent_connection(std::move(raw), std::move(taken), std::move(link));
      });
}

asio::awaitable<void> run_agent_session(net::WsConnection ws, std::shared_ptr<AgentLink> link,
                                        std::string peer_ip) {
  const net::WsEvent first = co_await ws.read(link->options().hello_timeout);
  std::optional<records::AgentHello> hello = read_first_hello(first);
  if (!hello) co_return;  // dropped silently: no entry, no log line
  // Identified, not yet trusted: messages stay small until the writer
  // passes on the agent's room (is_room_assignment).
  ws.admit_limited(kWaitingAgentMessageLimit);
  AgentSession session(std::move(link), clean_hello(std::move(*hello)), agent_ip_text(peer_ip));
  co_await session.run(ws);
}

asio::awaitable<void> forward_agent_messages(net::WsLink link,
                                             runtime::UnboundedQueue<std::string>::Receiver queue) {
  for (;;) {
    std::optional<std::string> text = co_await queue.recv();
    if (!text) co_return;
    const bool rejection = is_rejection(*text);
    // An agent with its room sends readings and previews at once: the link
    // takes them at full size before the agent can read the assignment.
    if (is_room_assignment(*text)) link.admit();
    const Result<void> sent = co_await link.send_text(std::move(*text));
    if (!sent.ok()) co_return;
    if (rejection) {
      (void)co_await link.close_without_code();
      co_return;
    }
  }
}

}  // namespace tvm::server
