#include "server/login.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "base/password_hash.h"
#include "base/text.h"
#include "base/token.h"
#include "hub/audit.h"
#include "hub/central_state.h"
#include "records/json/json.h"
#include "records/requests.h"
#include "runtime/task.h"
#include "server/access_guard.h"
#include "server/replies.h"

namespace tvm::server {

namespace {

constexpr std::size_t kSessionTokenLength = 40;
constexpr std::string_view kLoginAction = "login";

struct RemoteLogin {
  bool remoteAccess = false;
  std::string storedHash;
};

RemoteLogin read_remote_login(const hub::ConfigStore& config_store) {
  return config_store.read([](const records::Config& config) {
    return RemoteLogin{config.settings.remoteAccess, config.settings.remotePasswordHash};
  });
}

// Puts the slow form in place of the old digest the password was just
// checked against, unless the settings changed it meanwhile. Nothing watches
// the stored hash, so no change is announced.
boost::asio::awaitable<void> replace_legacy_hash(std::shared_ptr<hub::CentralState> state,
                                                 std::string password, std::string legacy) {
  auto hash = [password = std::move(password)] { return base::hash_password(password); };
  std::string fresh = co_await runtime::run_blocking(std::move(hash));
  const bool replaced = state->config.update([&](records::Config& config) {
    if (config.settings.remotePasswordHash != legacy) return false;
    config.settings.remotePasswordHash = std::move(fresh);
    return true;
  });
  if (!replaced) co_return;
  auto save = [state] { (void)state->config.save_or_warn(); };
  co_await runtime::run_blocking(std::move(save));
}

// While an attempt waits (its turn, the check, the pause after a refusal) its
// connection may be closed to make room, as an idle one may: a waiting login
// must not hold the server's cap as busy work.
class WaitingConnection {
 public:
  explicit WaitingConnection(net::ConnectionSlot slot) : slot_(std::move(slot)) {
    slot_.set_state(net::PeerState::kIdle);
  }
  WaitingConnection(const WaitingConnection&) = delete;
  WaitingConnection& operator=(const WaitingConnection&) = delete;
  ~WaitingConnection() { slot_.set_state(net::PeerState::kBusy); }

 private:
  net::ConnectionSlot slot_;
};

// `work`, unless the request's client leaves first (nothing then, and the
// work is cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> unless_client_leaves(net::Request& request,
                                                              boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!request.client_gone) co_return co_await std::move(work);
  std::variant<T, bool> got = co_await (std::move(work) || request.client_gone());
  if (got.index() == 0) co_return std::get<0>(std::move(got));
  co_return std::nullopt;
}

struct Checked {
  base::PasswordMatch match = base::PasswordMatch::kNo;
  std::uint64_t generation = 0;
  RemoteLogin remote;
};

// The attempt once its turn comes: the check against the settings as they
// are then, and the pause of a refusal. `refused` is set once a refusal is
// decided, so an attempt dropped during its pause is still recorded.
boost::asio::awaitable<Checked> check_in_turn(std::shared_ptr<hub::CentralState> state,
                                              const std::string& password, const std::string& peer,
                                              LoginPacer& pacer, LoginPacer::Turn& turn, bool& refused) {
  co_await pacer.wait_turn(turn);
  // Read inside the turn: an attempt that queued behind others checks the
  // settings as they are now. The session generation is read first: a new
  // password stored during the slow check ends this login's generation.
  Checked checked;
  checked.generation = state->sessions.generation();
  checked.remote = read_remote_login(state->config);
  if (checked.remote.remoteAccess && !checked.remote.storedHash.empty()) {
    // The slow hash runs on the blocking pool, never on an I/O worker.
    // Copies: a cancelled request stops waiting, but the job runs to its end.
    auto check = [password, stored = checked.remote.storedHash] {
      return base::check_password(password, stored);
    };
    checked.match = co_await runtime::run_blocking(std::move(check));
  }
  if (checked.match == base::PasswordMatch::kNo) {
    refused = true;
    co_await pacer.wait_after_failure(peer);
  }
  co_return checked;
}

}  // namespace

// ---- the routes --------------------------------------------------------------------

boost::asio::awaitable<net::Response> handle_login(std::shared_ptr<hub::CentralState> state,
                                                   net::Request& request) {
  hub::LoginPacer& pacer = state->logins.pacer();
  co_return co_await handle_login(std::move(state), request, pacer);
}

boost::asio::awaitable<net::Response> handle_login(std::shared_ptr<hub::CentralState> state,
                                                   net::Request& request, LoginPacer& pacer) {
  // Nothing is delayed or audited for a body that cannot be read.
  auto body = take_body<records::LoginReq>(request);
  if (!body.ok()) co_return body.error();
  std::string password = std::move(body->password);
  const std::string peer = request.peer_ip;

  // A peer with enough attempts in line is answered at once, nothing checked.
  std::optional<LoginPacer::Turn> turn = pacer.join(peer);
  if (!turn) co_return reply_error(429, kTooManyLogins);

  bool refused = false;
  std::optional<Checked> checked;
  {
    const WaitingConnection waiting(request.connection);
    checked =
        co_await unless_client_leaves(request, check_in_turn(state, password, peer, pacer, *turn, refused));
  }
  if (!checked) {
    // Its client left while it waited: nobody to answer. A guess that was
    // checked is still recorded.
    if (refused) hub::append_audit(state->history, peer, kLoginAction, "tentativa de acesso remoto recusada");
    co_return net::Response::close_unanswered();
  }
  if (checked->match == base::PasswordMatch::kNo) {
    hub::append_audit(state->history, peer, kLoginAction, "tentativa de acesso remoto recusada");
    co_return reply_error(401, "senha incorreta");
  }
  // The peer's next attempt need not wait for the bookkeeping below.
  turn.reset();

  std::string token = base::random_token(kSessionTokenLength);
  if (!state->sessions.add_if_generation(token, std::chrono::steady_clock::now(), checked->generation)) {
    // The password was replaced while it was being checked.
    hub::append_audit(state->history, peer, kLoginAction, "tentativa de acesso remoto recusada");
    co_return reply_error(401, "senha incorreta");
  }
  hub::append_audit(state->history, peer, kLoginAction, "acesso remoto autorizado");
  if (checked->match == base::PasswordMatch::kYesLegacy) {
    co_await replace_legacy_hash(state, std::move(password), checked->remote.storedHash);
  }
  co_return net::Response::json(200, "{\"ok\":true}")
      .with_header("Set-Cookie", std::string(kSessionCookieName) + "=" + token +
                                     "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" +
                                     std::to_string(kSessionMaxAge.count()));
}

boost::asio::awaitable<net::Response> handle_logout(std::shared_ptr<hub::CentralState> state,
                                                    net::Request& request) {
  if (const std::optional<std::string> token = session_token(request)) (void)state->sessions.remove(*token);
  co_return net::Response::json(200, "{\"ok\":true}");
}

}  // namespace tvm::server
