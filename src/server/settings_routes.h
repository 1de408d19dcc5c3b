#pragma once
// POST /api/settings: the central's system settings, replaced by the body's
// record except for the credentials (the remote-access password given apart
// and stored only in its slow salted form, the Telegram token given apart or
// kept, a blank pairing key keeping the stored one), with the polling and
// preview periods and the web port held in their ranges.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/router.h"
#include "records/config.h"
#include "records/requests.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

// The shortest remote-access password, in bytes of its UTF-8 form.
inline constexpr std::size_t kMinRemotePasswordBytes = 6;

// A new password of 1 to 5 bytes (an empty one keeps the stored password).
bool remote_password_too_short(const std::optional<std::string>& new_password);

// The settings to store: the request's record with its numbers held in range
// (port below 1024: 8765; pollMs 500..10000; previewMs 500..30000), the
// password form `new_hash` (empty: the stored one), the request's Telegram
// token trimmed (absent: the stored one), the stored pairing key when the
// received one is blank, and remote access off while no password is stored.
records::Settings settings_to_store(const records::Settings& stored, const records::SettingsReq& request,
                                    const std::string& new_hash);

// A restart is needed to apply a new port, remote access or agent acceptance.
bool restart_required(const records::Settings& before, const records::Settings& after);

// A new remote-access password is stored in the form of the state's hasher
// (hub::Logins).
boost::asio::awaitable<net::Response> handle_save_settings(std::shared_ptr<hub::CentralState> state,
                                                           net::Request& request);

}  // namespace tvm::server
