#include "shell/central_mode.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/log.h"
#include "engine/alerts.h"
#include "engine/evaluate.h"
#include "engine/evaluator.h"
#include "engine/poll_context.h"
#include "engine/reconciler.h"
#include "engine/ticker.h"
#include "hub/central_startup.h"
#include "hub/central_state.h"
#include "hub/config_file.h"
#include "platform/desktop.h"
#include "platform/instance_lock.h"
#include "platform/message_box.h"
#include "platform/secret_store.h"
#include "records/config.h"
#include "runtime/ctrl_c.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "server/discovery_responder.h"
#include "server/web_server.h"
#include "shell/central_window.h"
#include "shell/single_instance.h"
#include "shell/tray_status.h"
#include "sources/local_networks.h"

namespace tvm::shell {

namespace {

constexpr std::string_view kBoxTitle = "TARVO Vondra Monitor";
constexpr std::string_view kLockFileName = "central.lock";

// What the first configuration load decides for the whole run, whatever the
// configuration becomes later.
struct StartRules {
  std::uint16_t startPort = 0;
  bool listenOnNetwork = false;
  bool remoteOpen = false;
  bool acceptAgents = false;
};

StartRules first_load(const CommandLine& line, const std::filesystem::path& data_dir,
                      platform::SecretStore& secrets) {
  Result<records::Config> loaded = hub::load_config(data_dir / "config.json", secrets);
  // A file that can be neither read nor copied aside stops the start at the
  // second load, with the reason; until then the defaults stand in.
  const records::Config config = loaded.ok() ? std::move(*loaded) : records::Config{};
  const records::Settings& s = config.settings;
  StartRules rules;
  rules.startPort = line.port.value_or(s.port);
  rules.remoteOpen = s.remoteAccess && !s.remotePasswordHash.empty();
  rules.acceptAgents = s.acceptAgents;
  rules.listenOnNetwork = s.acceptAgents || rules.remoteOpen;
  return rules;
}

int start_failed(const platform::MessageBoxes& boxes, const std::string& message,
                 const std::filesystem::path& data_dir) {
  base::log_warn(fmt::format("falha ao iniciar: {}", message));
  boxes.show(kBoxTitle,
             fmt::format("Falha ao iniciar a central:\n{}\n\nPasta de dados: {}", message, data_dir.string()),
             false, true);
  return kExitStartFailed;
}

std::string dashboard_address(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/", port);
}

// There is a central already: on a desktop a viewer window on its page (its
// web view data under "viewer", no tray, no end of its own); otherwise say
// where, and end this start quietly.
int already_running(std::uint16_t port, const std::optional<platform::DesktopServices>& desktop,
                    const std::filesystem::path& data_dir) {
  base::log_info(fmt::format("central já em execução na porta {}; abrindo nova janela", port));
  if (desktop) {
    CentralWindowOptions viewer;
    viewer.url = dashboard_address(port);
    viewer.data_dir = data_dir / "viewer";
    return run_central_window(*desktop, std::move(viewer));
  }
  std::fputs(fmt::format("Já existe uma central rodando em http://127.0.0.1:{}\n", port).c_str(), stderr);
  return 0;
}

// Ctrl+C or SIGTERM ends a windowed central as the quit item does.
boost::asio::awaitable<void> end_window_on_ctrl_c(platform::Desktop& desktop) {
  co_await runtime::wait_for_ctrl_c();
  end_central_window(desktop);
}

// The lock file's folder is the data folder itself; it is made here, before
// anything else of the start-up writes into it.
Result<std::variant<platform::InstanceLock, platform::LockHeldElsewhere>> lock_data_folder(
    const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    return make_error(fmt::format("não foi possível criar a pasta {}: {}", data_dir.string(), ec.message()));
  }
  return platform::InstanceLock::acquire(data_dir / kLockFileName);
}

std::optional<boost::asio::ip::address> bind_address_of(const CommandLine& line) {
  if (!line.bind) return std::nullopt;
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(*line.bind, ec);
  if (ec) return std::nullopt;
  return address;
}

// The room pollers the reconciler starts, kept so the end of the central can
// stop them all before the evaluation thread stops. Once closed it starts no
// poller: a reconciler pass still running on the blocking pool cannot bring
// one back.
class PollerRegistry : public std::enable_shared_from_this<PollerRegistry> {
 public:
  engine::PollerSpawner tracking(engine::PollerSpawner inner) {
    return [self = shared_from_this(), inner = std::move(inner)](records::Room room, bool demo) {
      return self->start(inner, std::move(room), demo);
    };
  }

  void stop_all() {
    std::map<std::uint64_t, engine::PollerStop> running;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      running.swap(stops_);
    }
    for (auto& [id, stop] : running) stop();
  }

 private:
  engine::PollerStop start(const engine::PollerSpawner& inner, records::Room room, bool demo) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return [] {};
    // Spawning only queues the task: nothing waits under the lock.
    engine::PollerStop stop = inner(std::move(room), demo);
    const std::uint64_t id = next_id_++;
    stops_.emplace(id, stop);
    return [weak = weak_from_this(), id, stop] {
      if (auto self = weak.lock()) {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->stops_.erase(id);
      }
      stop();
    };
  }

  std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, engine::PollerStop> stops_;
};

std::string console_lines(std::uint16_t port, bool remote_open) {
  std::string text = fmt::format(
      "TARVO Vondra Monitor {}\nCentral: http://127.0.0.1:{}/  (Ctrl+C para encerrar)\n", TVM_VERSION, port);
  if (remote_open) {
    for (const sources::LocalNetwork& network : sources::list_local_ipv4_networks()) {
      text += fmt::format("Acesso remoto: http://{}:{}/\n", network.ip, port);
    }
  }
  return text;
}

}  // namespace

int run_central(const CommandLine& line, const std::filesystem::path& data_dir) {
  base::open_log_file(data_dir / "logs", "monitor.log");
  base::log_info(fmt::format("TARVO Vondra Monitor {} · dados em {}", TVM_VERSION, data_dir.string()));
  const std::optional<platform::DesktopServices> desktop = start_desktop(line.headless, line.no_window);
  // The desktop's dialogs when it started, the console otherwise.
  const platform::MessageBoxes boxes = desktop ? desktop->boxes : platform::MessageBoxes();

  auto locked = lock_data_folder(data_dir);
  if (!locked.ok()) return start_failed(boxes, locked.error(), data_dir);
  if (auto* held = std::get_if<platform::LockHeldElsewhere>(&*locked)) {
    // A holder still in its start-up has not bound yet: name the port this
    // start was asked for.
    return already_running(held->port.value_or(line.port.value_or(records::Settings{}.port)), desktop,
                           data_dir);
  }
  platform::InstanceLock lock = std::move(std::get<platform::InstanceLock>(*locked));

  // The one store that seals config.json's secrets for this run.
  const auto secrets = std::make_shared<platform::SecretStore>(platform::default_secret_key_dir());
  const StartRules rules = first_load(line, data_dir, *secrets);
  // Until the web server has bound, a second start names the port asked for
  // (port 0 names none: the system picks one at the bind).
  if (rules.startPort != 0) lock.record_port(rules.startPort);
  const std::unique_ptr<runtime::Runtime> runtime = runtime::build_runtime();

  // Port 0 asks the system for any free port: nothing can answer there.
  if (rules.startPort != 0 && runtime::block_on(*runtime, probe_running_central(rules.startPort))) {
    return already_running(rules.startPort, desktop, data_dir);
  }

  Result<std::shared_ptr<hub::CentralState>> built =
      hub::build_central_state(data_dir, runtime->io_context(), secrets);
  if (!built.ok()) return start_failed(boxes, built.error(), data_dir);
  const std::shared_ptr<hub::CentralState> state = std::move(*built);

  // The evaluation thread and the alert dispatcher come before the web
  // server, whose agent sessions post their samples to the same thread as
  // the pollers, and outlive every task that posts to them: the run time is
  // shut down before they go.
  engine::AlertDispatcher alerts(*runtime, state->httpClient);
  engine::Evaluator evaluator(engine::room_evaluation(*state, alerts));
  const auto post_sample = [&evaluator](std::uint32_t room_id, records::Sample sample) {
    evaluator.post(room_id, std::move(sample));
  };

  const std::optional<boost::asio::ip::address> bind_address = bind_address_of(line);
  const Result<std::uint16_t> bound = runtime::block_on(
      *runtime,
      server::start_http_server(state, bind_address, rules.startPort, rules.listenOnNetwork, post_sample));
  if (!bound.ok()) {
    boxes.show(kBoxTitle, fmt::format("Não foi possível abrir o servidor local:\n{}", bound.error()), false,
               true);
    return kExitStartFailed;
  }
  const std::uint16_t port = *bound;
  state->port = port;
  lock.record_port(port);

  engine::PollContext context{state, post_sample};
  auto pollers = std::make_shared<PollerRegistry>();
  engine::PollerSpawner spawner = pollers->tracking(engine::runtime_poller_spawner(*runtime, context));
  const runtime::TaskHandle<void> reconciler =
      runtime::spawn(*runtime, engine::reconcile_rooms(state, std::move(spawner)));
  runtime::spawn(*runtime, engine::run_engine_ticker(state));
  if (rules.acceptAgents) {
    const boost::asio::ip::address discovery_address =
        bind_address.value_or(boost::asio::ip::address(boost::asio::ip::address_v4::any()));
    runtime::spawn(*runtime, server::run_discovery_responder(state, discovery_address, net::kDiscoveryPort));
  }

  if (desktop) {
    runtime::spawn(*runtime, end_window_on_ctrl_c(desktop->desktop));
    CentralWindowOptions window;
    window.url = dashboard_address(port);
    window.data_dir = data_dir;
    window.tray_status = central_tray_status_provider(state);
    run_central_window(*desktop, std::move(window));
  } else {
    // The lines go out once Ctrl+C is being watched: whoever reads them may
    // stop the central at once.
    const std::string lines = console_lines(port, rules.remoteOpen);
    auto announce = [&lines] {
      std::fputs(lines.c_str(), stdout);
      std::fflush(stdout);
    };
    runtime::block_on(*runtime, runtime::wait_for_ctrl_c(announce));
  }

  // The pollers' readings stop before the evaluation does, and the
  // evaluation before the record: nothing opens an incident after the record
  // closed them. A sample an agent sends after evaluator.stop() is dropped
  // by the stopped evaluator.
  reconciler.cancel();
  pollers->stop_all();
  evaluator.stop();
  hub::record_central_shutdown(*state);
  runtime->shutdown();
  return 0;
}

}  // namespace tvm::shell
