#pragma once
// Login and logout of a remote operator: the password check, the session
// cookie and its end.
//
// A refused login costs its caller 0.7 s. The attempts of one peer address
// take turns (LoginPacer): each waits for the one before to finish, wait
// included, so a peer cannot run guesses side by side to dodge the wait,
// while a lone operator who mistypes sees nothing but the 0.7 s. Only a few
// attempts of a peer wait in line; one more is answered 429 at once, nothing
// checked, so a flood of logins holds a handful of connections, not the
// server's whole cap. A waiting attempt is dropped as soon as its client
// leaves, and its connection may be closed for room like an idle one.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "hub/logins.h"
#include "net/router.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

using hub::kFailedLoginWait;
using hub::kLoginsInLine;
using hub::LoginPacer;
inline constexpr std::string_view kTooManyLogins = "muitas tentativas de login; aguarde";

// POST /api/login: body {"password": text}. Right password with remote access
// on: a session and its cookie; otherwise, after the wait, 401. The attempts
// take turns in the state's pacer, or in `pacer` (which must outlive them).
boost::asio::awaitable<net::Response> handle_login(std::shared_ptr<hub::CentralState> state,
                                                   net::Request& request);
boost::asio::awaitable<net::Response> handle_login(std::shared_ptr<hub::CentralState> state,
                                                   net::Request& request, LoginPacer& pacer);
// POST /api/logout: ends the request's session, if any; always {"ok":true}.
boost::asio::awaitable<net::Response> handle_logout(std::shared_ptr<hub::CentralState> state,
                                                    net::Request& request);

}  // namespace tvm::server
