#pragma once
// The central's state and evaluation thread in a temporary data folder, for
// the harnesses that run the engine in a process of their own while a
// driver measures it from outside: alerts go nowhere, and the whole is taken
// down in the central's own order once the driver closes standard input.

#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/alerts.h"
#include "engine/evaluate.h"
#include "engine/evaluator.h"
#include "hub/central_startup.h"
#include "hub/central_state.h"
#include "platform/secret_store.h"
#include "runtime/runtime.h"

namespace tvm::bench {

class DroppedAlerts : public engine::AlertSink {
 public:
  void queue(engine::QueuedAlert /*alert*/) override {}
};

class HarnessCentral {
 public:
  // The central of the harness `name`, or null (the reason printed on
  // standard error) when its state cannot be built.
  static std::unique_ptr<HarnessCentral> start(std::string_view name) {
    auto central = std::unique_ptr<HarnessCentral>(new HarnessCentral(name));
    Result<std::shared_ptr<hub::CentralState>> built =
        hub::build_central_state(central->data_dir_, central->runtime_->io_context(),
                                 std::make_shared<platform::SecretStore>(central->data_dir_ / "keys"));
    if (!built) {
      std::cerr << name << ": " << built.error() << "\n";
      return nullptr;
    }
    central->state_ = std::move(*built);
    central->evaluator_ =
        std::make_unique<engine::Evaluator>(engine::room_evaluation(*central->state_, central->alerts_));
    return central;
  }

  ~HarnessCentral() { stop(); }
  HarnessCentral(const HarnessCentral&) = delete;
  HarnessCentral& operator=(const HarnessCentral&) = delete;

  runtime::Runtime& runtime() { return *runtime_; }
  const std::shared_ptr<hub::CentralState>& state() const { return state_; }
  engine::Evaluator& evaluator() { return *evaluator_; }

  // Readings stop before the evaluation does, as in the central; then the
  // folder goes. Call it before the things the harness's tasks use go out
  // of scope. Idempotent.
  void stop() {
    if (!runtime_) return;
    runtime_->shutdown();
    if (evaluator_) evaluator_->stop();
    if (state_) state_->httpClient.reset();
    state_.reset();
    runtime_.reset();
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }

  // Returns when the driver closes standard input: its sign to stop.
  static void wait_for_end_of_input() {
    for (std::string line; std::getline(std::cin, line);) {
    }
  }

 private:
  explicit HarnessCentral(std::string_view name)
      : data_dir_(std::filesystem::temp_directory_path() / fmt::format("tvm-{}-{}", name, ::getpid())),
        runtime_(runtime::build_runtime()) {
    std::filesystem::remove_all(data_dir_);
  }

  std::filesystem::path data_dir_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<hub::CentralState> state_;
  DroppedAlerts alerts_;
  std::unique_ptr<engine::Evaluator> evaluator_;
};

}  // namespace tvm::bench
