#include "server/settings_routes.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/password_hash.h"
#include "base/text.h"
#include "hub/central_state.h"
#include "runtime/task.h"
#include "server/replies.h"

namespace tvm::server {

namespace {

constexpr std::uint16_t kLowestWebPort = 1024;
constexpr std::uint16_t kDefaultWebPort = 8765;

}  // namespace

bool remote_password_too_short(const std::optional<std::string>& new_password) {
  return new_password && !new_password->empty() && new_password->size() < kMinRemotePasswordBytes;
}

records::Settings settings_to_store(const records::Settings& stored, const records::SettingsReq& request,
                                    const std::string& new_hash) {
  records::Settings next = request.settings;
  if (next.port < kLowestWebPort) next.port = kDefaultWebPort;
  next.pollMs = std::clamp<std::uint64_t>(next.pollMs, 500, 10'000);
  next.previewMs = std::clamp<std::uint64_t>(next.previewMs, 500, 30'000);
  // The credentials inside the record are never taken: the pages only ever
  // see them blanked.
  next.remotePasswordHash = new_hash.empty() ? stored.remotePasswordHash : new_hash;
  next.telegramToken =
      request.telegramToken ? std::string(base::trim_unicode(*request.telegramToken)) : stored.telegramToken;
  if (base::trim_unicode(next.agentKey).empty()) next.agentKey = stored.agentKey;
  if (next.remotePasswordHash.empty()) next.remoteAccess = false;
  return next;
}

bool restart_required(const records::Settings& before, const records::Settings& after) {
  return before.port != after.port || before.remoteAccess != after.remoteAccess ||
         before.acceptAgents != after.acceptAgents;
}

boost::asio::awaitable<net::Response> handle_save_settings(std::shared_ptr<hub::CentralState> state,
                                                           net::Request& request) {
  auto body = take_body<records::SettingsReq>(request);
  if (!body.ok()) co_return body.error();
  records::SettingsReq settings_req = std::move(body).value();
  if (remote_password_too_short(settings_req.newRemotePassword)) {
    co_return reply_error(400, "a senha de acesso remoto precisa de 6+ caracteres");
  }

  // The slow salted form, made on the blocking pool before the writer side is
  // taken; only this form is ever stored, never the password.
  std::string new_hash;
  if (settings_req.newRemotePassword && !settings_req.newRemotePassword->empty()) {
    auto hash = [hasher = state->logins.hasher(), password = *settings_req.newRemotePassword] {
      return hasher(password);
    };
    new_hash = co_await runtime::run_blocking(std::move(hash));
  }

  auto password_changed = std::make_shared<bool>(false);
  ConfigEdit edit = [settings_req = std::move(settings_req), new_hash = std::move(new_hash),
                     password_changed](records::Config& config) -> Expected<ConfigChangeDone, net::Response> {
    records::Settings next = settings_to_store(config.settings, settings_req, new_hash);
    *password_changed = next.remotePasswordHash != config.settings.remotePasswordHash;
    // Judged against the settings being replaced, in the same hold.
    const bool restart = restart_required(config.settings, next);
    ConfigChangeDone done;
    done.reply["remoteAccess"] = next.remoteAccess;
    done.reply["restartRequired"] = restart;
    config.settings = std::move(next);
    // Signed by the operator name this request stored.
    done.audit = AuditNote{"sistema", "configura\u00e7\u00f5es do sistema alteradas", std::nullopt};
    return done;
  };
  net::Response reply = co_await change_config(state, std::move(edit));
  // A new password ends every login made with the old one.
  if (*password_changed) state->sessions.clear();
  co_return reply;
}

}  // namespace tvm::server
