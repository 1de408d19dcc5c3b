/*
 * Keeps one line per peer key and the slow password hasher. join counts an attempt under the
 * pacer's mutex and returns a Turn. wait_turn takes that line's one-permit semaphore, so attempts
 * run one after another. When a Turn dies, its permit goes back first and then its place leaves
 * the line. The hasher is copied out under its own mutex.
 */
#include "hub/logins.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/password_hash.h"

namespace tvm::hub {

namespace {

// The line a peer's attempts share: its address, an IPv6 one cut to its /64
// (an IPv4 address in IPv6 form counts as the IPv4 address).
std::string line_key(const std::string& peer) {
  // Text that does not parse as an address is used unchanged as its own key.
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(peer, ec);
  if (ec) return peer;
  if (address.is_v4()) return address.to_string();
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Zeroing bytes 8 to 15 keeps only the first 64 bits, so every address of one /64 gives the same
  // key text.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

boost::asio::awaitable<void> timer_wait(const std::string& /*peer*/, std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

// ---- the pacer ---------------------------------------------------------------------

LoginPacer::LoginPacer() : LoginPacer(Wait(timer_wait)) {}

LoginPacer::LoginPacer(Wait wait) : wait_(std::move(wait)) {}

std::optional<LoginPacer::Turn> LoginPacer::join(const std::string& peer) {
  std::string key = line_key(peer);
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] adds an empty line for a new key; its count of 0 passes the check below.
  std::shared_ptr<Line>& line = lines_[key];
  if (!line) line = std::make_shared<Line>();
  // With kLoginsInLine at 4, a fifth concurrent attempt gets nothing and the count stays 4.
  if (line->attempts >= kLoginsInLine) return std::nullopt;
  ++line->attempts;
  return Turn(Turn::Place(this, std::move(key)), line);
}

void LoginPacer::leave_line(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = lines_.find(key);
  // The entry goes only when its last attempt leaves; a Turn's shared_ptr keeps the Line itself
  // alive until then.
  if (it != lines_.end() && --it->second->attempts == 0) lines_.erase(it);
}

boost::asio::awaitable<void> LoginPacer::wait_turn(Turn& turn) {
  // Only the first call waits for the permit; a Turn that already holds one returns at once.
  if (!turn.permit_) turn.permit_ = co_await turn.line_->turn.acquire();
}

boost::asio::awaitable<void> LoginPacer::wait_after_failure(const std::string& peer) const {
  co_await wait_(peer, kFailedLoginWait);
}

std::size_t LoginPacer::peers_in_line() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

std::size_t LoginPacer::attempts_in_line(const std::string& peer) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = lines_.find(line_key(peer));
  return it == lines_.end() ? 0 : it->second->attempts;
}

// ---- the service -------------------------------------------------------------------

Logins::Logins() : hasher_([](std::string_view password) { return base::hash_password(password); }) {}

PasswordHasher Logins::hasher() const {
  // Copied under the lock so the caller runs the slow hash with no lock held.
  const std::lock_guard<std::mutex> lock(hasher_mutex_);
  return hasher_;
}

PasswordHasher Logins::set_hasher(PasswordHasher hasher) {
  const std::lock_guard<std::mutex> lock(hasher_mutex_);
  std::swap(hasher_, hasher);
  return hasher;
}

}  // namespace tvm::hub
