/*
 * Starts and stops the agent mode. run_agent creates the data folder, loads agent.json and writes
 * it back at once, binds the listener, then fills one shared AgentState. The processor refresher,
 * the HTTP server and the link supervisor are all spawned on the calling run time, and each of
 * them holds that state. The bind is the only step whose failure ends run_agent early, and it
 * fails before any task is spawned. stop_agent cancels the three tasks and clears the SRT capture.
 */
#include "agent/run_agent.h"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "agent/access.h"
#include "agent/routes.h"
#include "base/log.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "platform/secret_store.h"
#include "runtime/task.h"

namespace tvm::agent {

namespace {

// The connect limit of the HTTP client kept in the shared state: 1.5 s.
constexpr std::chrono::milliseconds kClientConnectTimeout{1500};

boost::asio::awaitable<void> serve_agent_http(net::Listener listener,
                                              std::shared_ptr<const net::Router> router) {
  // The result is dropped: the server ends only with the process.
  (void)co_await net::serve(std::move(listener), std::move(router));
}

}  // namespace

std::string agent_listen_address(const std::optional<std::string>& bind) {
  if (bind) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(*bind, ec);
    if (!ec && !(address.is_v6() && address.to_v6().scope_id() != 0)) return address.to_string();
  }
  return "0.0.0.0";
}

boost::asio::awaitable<Result<std::shared_ptr<AgentState>>> run_agent(AgentOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(options.dataDir, ec);  // a failure shows as a missing file
  const std::filesystem::path config_path = options.dataDir / "agent.json";
  std::shared_ptr<platform::SecretStore> secrets = std::move(options.secrets);
  if (!secrets) secrets = std::make_shared<platform::SecretStore>(platform::default_secret_key_dir());
  LoadedAgentConfig loaded = load_agent_config(config_path, *secrets);
  auto config_file = std::make_unique<AgentConfigFile>(config_path, loaded.writable, std::move(secrets));
  // Written at once: the file holds the identity in use and every secret sealed.
  config_file->save(loaded.config, config_file->next_generation());

  const std::string address = agent_listen_address(options.bind);
  Result<net::Listener> listener = net::bind_listener(address, options.port);
  // A failed bind returns its error before the state exists, so none of the tasks below is
  // spawned.
  if (!listener.ok()) co_return make_error(listener.error());

  auto* const runtime = runtime::Runtime::current();
  auto state = std::make_shared<AgentState>();
  state->dataDir = options.dataDir;
  state->configFile = std::move(config_file);
  state->token = std::move(options.token);
  state->watchArgs = std::move(options.watch);
  // The port is read back from the bound listener, not taken from options.port, because
  // is_local_request and the log line below use state->port.
  state->port = listener->port();
  state->bindIp = address;
  state->services = std::move(options.services);
  net::HttpClientSettings client_settings;
  client_settings.connect_timeout = kClientConnectTimeout;
  state->httpClient = std::make_shared<net::HttpClient>(runtime->io_context(), client_settings);
  state->set_config(std::move(loaded.config));

  // With a loopback address only this machine reaches the routes, so an empty token draws no
  // warning.
  const bool loopback_only = is_loopback_peer(address);
  // The refresher runs only when the services supply refresh_cpu. An injected pause replaces the
  // timed one.
  if (state->services.refresh_cpu) {
    CpuRefreshPause pause = options.cpu_pause ? std::move(options.cpu_pause) : timed_cpu_refresh_pause();
    state->cpuRefresher =
        runtime::spawn(*runtime, refresh_cpu_usage_loop(state->services.refresh_cpu, std::move(pause)));
  }
  // The router is built only once the state is complete, because every route's handler captures
  // this same state pointer.
  std::shared_ptr<const net::Router> router = build_agent_router(state);
  state->httpServer = runtime::spawn(*runtime, serve_agent_http(std::move(*listener), std::move(router)));
  base::log_info(fmt::format("Agente TARVO {} em {}:{}", TVM_VERSION, address, state->port));
  if (state->token.empty() && !loopback_only) {
    base::log_warn(
        fmt::format("agente sem token: o status e os arquivos desta máquina estão abertos à rede na porta {} "
                    "(use --token ou "
                    "TVM_AGENT_TOKEN)",
                    state->port));
  }
  state->linkSupervisor = runtime::spawn(*runtime, run_central_link(state, std::move(options.link)));
  co_return state;
}

// Cancels the three spawned tasks first, then clears the SRT capture, whose threads stop on the
// caller's thread.
void stop_agent(AgentState& state) {
  state.cpuRefresher.cancel();
  state.httpServer.cancel();
  state.linkSupervisor.cancel();
  state.clear_srt_capture();
}

}  // namespace tvm::agent
