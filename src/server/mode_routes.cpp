#include "server/mode_routes.h"

#include <optional>
#include <utility>

#include "hub/central_state.h"
#include "hub/incidents.h"
#include "records/requests.h"
#include "runtime/task.h"
#include "server/replies.h"

namespace tvm::server {

namespace json = records::json;

records::Mode requested_mode(std::string_view requested) {
  return records::parse_word<records::Mode>(requested) == records::Mode::Demo ? records::Mode::Demo
                                                                              : records::Mode::Real;
}

boost::asio::awaitable<net::Response> handle_set_mode(std::shared_ptr<hub::CentralState> state,
                                                      net::Request& request) {
  auto body = take_body<records::ModeReq>(request);
  if (!body.ok()) co_return body.error();
  const records::Mode mode = requested_mode(body->mode);
  // Written even when unchanged; the reconciler compares with the mode it
  // last saw, so the same mode again restarts nothing.
  ConfigEdit edit = [mode](records::Config& config) -> Expected<ConfigChangeDone, net::Response> {
    config.mode = mode;
    ConfigChangeDone done;
    done.reply["mode"] = records::word_of(mode);
    done.audit =
        AuditNote{"modo", mode == records::Mode::Demo ? "modo demonstração ativado" : "leitura real ativada",
                  std::nullopt};
    return done;
  };
  co_return co_await change_config(std::move(state), std::move(edit));
}

boost::asio::awaitable<net::Response> handle_arm(std::shared_ptr<hub::CentralState> state,
                                                 net::Request& request) {
  auto body = take_body<records::ArmReq>(request);
  if (!body.ok()) co_return body.error();
  const records::ArmReq arm = std::move(body).value();
  ConfigEdit edit = [arm](records::Config& config) -> Expected<ConfigChangeDone, net::Response> {
    config.event.armed = arm.armed;
    ConfigChangeDone done;
    done.reply["armed"] = arm.armed;
    done.audit = arm.armed ? AuditNote{"armar", "alertas armados", arm.by}
                           : AuditNote{"desarmar", "alertas desarmados", arm.by};
    return done;
  };
  net::Response reply = co_await change_config(state, std::move(edit));
  if (!arm.armed) {
    // With the operator's reason. A tick that falls inside the save may
    // notice the disarming first and close them as the schedule's end does;
    // either way nothing stays open.
    auto close = [state] { hub::close_open_incidents(*state, hub::kReasonDisarmedByOperator); };
    co_await runtime::run_blocking(std::move(close));
  }
  co_return reply;
}

}  // namespace tvm::server
