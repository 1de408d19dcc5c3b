#pragma once
// Remote logins' shared pieces: the line each peer's attempts wait in, and
// the form a new remote-access password is stored in.
//
// A refused login costs its caller 0.7 s. The attempts of one peer address
// take turns (LoginPacer): each waits for the one before to finish, wait
// included, so a peer cannot run guesses side by side to dodge the wait,
// while a lone operator who mistypes sees nothing but the 0.7 s. Only a few
// attempts of a peer wait in line; one more is answered at once, nothing
// checked, so a flood of logins holds a handful of connections, not the
// server's whole cap.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/semaphore.h"

namespace tvm::hub {

inline constexpr std::chrono::milliseconds kFailedLoginWait{700};
// Attempts of one peer in line at once, the one under way included.
inline constexpr std::size_t kLoginsInLine = 4;

class LoginPacer {
 public:
  // The wait a refused attempt pays, for `peer`; the default is a timer of
  // the run time. Tests hand one that returns at once or when told.
  using Wait =
      std::function<boost::asio::awaitable<void>(const std::string& peer, std::chrono::milliseconds)>;

  LoginPacer();
  explicit LoginPacer(Wait wait);
  LoginPacer(const LoginPacer&) = delete;
  LoginPacer& operator=(const LoginPacer&) = delete;

  // An attempt's place in its peer's line; once wait_turn has returned, its
  // turn, held from before the password check until the reply, so the peer's
  // next attempt starts only after it. Leaves the line when destroyed, also
  // when the request's task is cancelled.
  class Turn;
  // A place at the end of `peer`'s line; nothing when kLoginsInLine attempts
  // are in it already. A peer is its address; for IPv6 its /64, which one
  // machine fills with as many addresses as it likes.
  std::optional<Turn> join(const std::string& peer);
  boost::asio::awaitable<void> wait_turn(Turn& turn);
  boost::asio::awaitable<void> wait_after_failure(const std::string& peer) const;

  // Peers with an attempt under way or queued, and the attempts in the line
  // `peer` joins (tests).
  std::size_t peers_in_line() const;
  std::size_t attempts_in_line(const std::string& peer) const;

 private:
  struct Line {
    runtime::Semaphore turn{1};
    std::size_t attempts = 0;  // under the pacer's mutex
  };
  void leave_line(const std::string& key);

  Wait wait_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Line>> lines_;
};

class LoginPacer::Turn {
 public:
  Turn(Turn&&) noexcept = default;
  Turn& operator=(Turn&&) = delete;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() = default;

 private:
  friend class LoginPacer;
  // Leaves the peer's line when destroyed; declared before the permit so the
  // permit goes back (to the next attempt in line) first.
  struct Place {
    LoginPacer* pacer = nullptr;
    std::string key;
    Place(LoginPacer* p, std::string line_key) : pacer(p), key(std::move(line_key)) {}
    Place(Place&& other) noexcept : pacer(std::exchange(other.pacer, nullptr)), key(std::move(other.key)) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (pacer) pacer->leave_line(key);
    }
  };
  Turn(Place place, std::shared_ptr<Line> line) : place_(std::move(place)), line_(std::move(line)) {}

  Place place_;
  std::shared_ptr<Line> line_;
  std::optional<runtime::SemaphorePermit> permit_;
};

// Turns a new remote-access password into its stored form.
using PasswordHasher = std::function<std::string(std::string_view password)>;

// The remote logins of one central: the pacer of its login route and the
// hasher its settings route stores a new password with.
class Logins {
 public:
  // The run time's timer for the wait after a refusal; the salted PBKDF2
  // form of base::hash_password, slow on purpose.
  Logins();
  Logins(const Logins&) = delete;
  Logins& operator=(const Logins&) = delete;

  LoginPacer& pacer() { return pacer_; }
  // A copy of the hasher in place, to run on the blocking pool.
  PasswordHasher hasher() const;
  // Puts `hasher` in place (tests: a cheap form); returns the one before.
  PasswordHasher set_hasher(PasswordHasher hasher);

 private:
  LoginPacer pacer_;
  mutable std::mutex hasher_mutex_;  // taken alone, only to copy the function
  PasswordHasher hasher_;
};

}  // namespace tvm::hub
