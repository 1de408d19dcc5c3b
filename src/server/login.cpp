#include "server/login.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

RemoteLogin read_remote_login(hub::CentralState& state) {
  return state.config.read([](const records::Config& config) {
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

boost::asio::awaitable<void> timer_wait(const std::string& /*peer*/, std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

// ---- the pacer ---------------------------------------------------------------------

LoginPacer::LoginPacer() : LoginPacer(Wait(timer_wait)) {}

LoginPacer::LoginPacer(Wait wait) : wait_(std::move(wait)) {}

std::shared_ptr<LoginPacer::Line> LoginPacer::join_line(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Line>& line = lines_[peer];
  if (!line) line = std::make_shared<Line>();
  ++line->attempts;
  return line;
}

void LoginPacer::leave_line(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = lines_.find(peer);
  if (it != lines_.end() && --it->second->attempts == 0) lines_.erase(it);
}

boost::asio::awaitable<LoginPacer::Turn> LoginPacer::take_turn(const std::string& peer) {
  // The place is taken before the wait for the permit, so a cancelled wait
  // still leaves the line.
  const std::shared_ptr<Line> line = join_line(peer);
  Turn::Place place(this, peer);
  std::optional<runtime::SemaphorePermit> permit = co_await line->turn.acquire();
  co_return Turn(std::move(place), std::move(permit));
}

boost::asio::awaitable<void> LoginPacer::wait_after_failure(const std::string& peer) const {
  co_await wait_(peer, kFailedLoginWait);
}

std::size_t LoginPacer::peers_in_line() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

LoginPacer& central_login_pacer() {
  static LoginPacer pacer;
  return pacer;
}

// ---- the routes --------------------------------------------------------------------

boost::asio::awaitable<net::Response> handle_login(std::shared_ptr<hub::CentralState> state,
                                                   net::Request& request) {
  co_return co_await handle_login(std::move(state), request, central_login_pacer());
}

boost::asio::awaitable<net::Response> handle_login(std::shared_ptr<hub::CentralState> state,
                                                   net::Request& request, LoginPacer& pacer) {
  // Nothing is delayed or audited for a body that cannot be read.
  auto body = take_body<records::LoginReq>(request);
  if (!body.ok()) co_return body.error();
  std::string password = std::move(body->password);
  const std::string peer = request.peer_ip;

  LoginPacer::Turn turn = co_await pacer.take_turn(peer);
  // Read inside the turn: an attempt that queued behind others checks the
  // settings as they are now. The session generation is read first: a new
  // password stored during the slow check ends this login's generation.
  const std::uint64_t generation = state->sessions.generation();
  const RemoteLogin remote = read_remote_login(*state);
  base::PasswordMatch match = base::PasswordMatch::kNo;
  if (remote.remoteAccess && !remote.storedHash.empty()) {
    // The slow hash runs on the blocking pool, never on an I/O worker.
    // Copies: a cancelled request stops waiting, but the job runs to its end.
    auto check = [password, stored = remote.storedHash] { return base::check_password(password, stored); };
    match = co_await runtime::run_blocking(std::move(check));
  }
  if (match == base::PasswordMatch::kNo) {
    co_await pacer.wait_after_failure(peer);
    hub::append_audit(*state, peer, kLoginAction, "tentativa de acesso remoto recusada");
    co_return reply_error(401, "senha incorreta");
  }
  {
    // The peer's next attempt need not wait for the bookkeeping below.
    LoginPacer::Turn done = std::move(turn);
  }

  std::string token = base::random_token(kSessionTokenLength);
  if (!state->sessions.add_if_generation(token, std::chrono::steady_clock::now(), generation)) {
    // The password was replaced while it was being checked.
    hub::append_audit(*state, peer, kLoginAction, "tentativa de acesso remoto recusada");
    co_return reply_error(401, "senha incorreta");
  }
  hub::append_audit(*state, peer, kLoginAction, "acesso remoto autorizado");
  if (match == base::PasswordMatch::kYesLegacy) {
    co_await replace_legacy_hash(state, std::move(password), remote.storedHash);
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
