#pragma once
// The agent's one shared state: created by run_agent once its listener is
// bound, shared by the HTTP handlers and the background tasks until the
// process ends. Each member that changes after start has its own lock, held
// only to copy or update it, never across a wait.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_config.h"
#include "agent/agent_name.h"
#include "agent/srt_capture.h"
#include "agent/srt_rows.h"
#include "records/agent.h"
#include "records/json/codec.h"
#include "records/live.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace tvm::net {
class HttpClient;
}  // namespace tvm::net

namespace tvm::agent {

// A search for centrals on the network from the given local address; the
// centrals that answered, in the order they answered.
using CentralSearch =
    std::function<boost::asio::awaitable<std::vector<records::DiscoveredCentral>>(std::string local_ip)>;

// What the machine probe and the autostart entry give the HTTP interface;
// injected so the handlers are tested with fakes.
struct AgentServices {
  // The machine status (a recent one may be re-used).
  std::function<boost::asio::awaitable<records::AgentStatus>()> status;
  // Whether a path names a media file by its extension (no disk access).
  std::function<bool(std::string_view path)> is_media_file;
  // Size and age of one file; nothing when it cannot be read.
  std::function<std::optional<records::AgentFile>(const std::string& path)> file_info;
  std::function<bool()> autostart_enabled;
  std::function<void(bool enabled)> set_autostart;
  // Whether the agent runs with the rights the SRT capture needs.
  std::function<bool()> is_admin;
  // Takes a processor reading (the 2-second refresher's work); may be empty.
  std::function<void()> refresh_cpu;
  // The search for centrals of the page and the link supervisor; empty
  // finds nothing (an agent that must not touch the network).
  CentralSearch find_centrals;
  // Starts the SRT capture of a port list (its threads and flow table).
  // Empty while the agent has no capture: samples then carry no captured
  // rows and no capture text.
  SrtCaptureStarter start_srt_capture;
};

// Where the link to the central stands; the agent's page reads it as the
// word of Words<AgentLinkState> below.
enum class AgentLinkState : std::uint8_t { Idle, Searching, Connecting, Pending, Online, Offline, Rejected };

// The link to the central as the page and the tray show it. The supervisor
// and the session fill it; members taken from the central or from a sample
// keep their last values when the link drops.
struct AgentLinkStatus {
  AgentLinkState state = AgentLinkState::Idle;
  std::string message = "iniciando";
  std::string centralName;
  std::string centralAddr;  // the configured address as stored
  std::string roomName;
  std::optional<std::uint32_t> roomId;
  std::string software;
  bool swOk = false;
  std::optional<std::string> swError;
  records::KeptWord<records::OutputState> rec = records::no_state_word();  // of the latest sample
  std::optional<records::LinkRt> link;
  std::vector<records::SrtRt> srt;
  std::optional<std::string> srtStatus;
  std::uint64_t sent = 0;  // samples built since the agent started
  std::optional<std::string> lastSend;
  std::vector<records::DiscoveredCentral> found;
};

struct AgentState {
  std::filesystem::path dataDir;
  std::unique_ptr<AgentConfigFile> configFile;
  std::string token;
  std::vector<std::string> watchArgs;
  std::uint16_t port = 0;
  std::string bindIp;
  AgentServices services;
  std::shared_ptr<net::HttpClient> httpClient;
  // Grows by one per configuration change; the link tasks wait on it.
  runtime::Watch<std::uint64_t> configChanged{0};
  std::atomic<bool> showWindow{false};
  // The tasks run_agent spawned; stop_agent cancels them.
  runtime::TaskHandle<void> httpServer;
  runtime::TaskHandle<void> cpuRefresher;
  runtime::TaskHandle<void> linkSupervisor;

  records::AgentConfig config_copy() const;
  // Applies `change` under the config lock and saves the result in order
  // with every other save (blocking file work).
  template <class F>
  void change_config(F&& change) {
    records::AgentConfig copy;
    std::uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(config_mutex_);
      change(config_);
      copy = config_;
      generation = configFile->next_generation();
    }
    configFile->save(copy, generation);
  }
  void set_config(records::AgentConfig config);

  // The sample's SRT part for the configured port list: read from the
  // running capture when it was started for the same list, else from a new
  // one that replaces it. The old one is stopped and joined outside the
  // slot's lock; starting and joining threads blocks, so callers on the run
  // time use its blocking pool. Nothing without a starter.
  SrtCaptureReading read_srt_capture(std::string_view srt_ports);
  // Empties the slot (a settings change, the agent's end); the capture that
  // was running is stopped and joined.
  void clear_srt_capture();

  AgentLinkStatus link_copy() const;
  void set_found(std::vector<records::DiscoveredCentral> found);
  // Replaces several members under one hold of the link lock (a sample's
  // members, a welcome's room); `change` must not wait.
  template <class F>
  void update_link(F&& change) {
    std::lock_guard<std::mutex> lock(link_mutex_);
    change(link_);
  }

 private:
  mutable std::mutex config_mutex_;
  records::AgentConfig config_;
  mutable std::mutex link_mutex_;
  AgentLinkStatus link_;
  // The running capture and the key of the port list it was started for;
  // shared so a reader can finish with a capture the slot has let go.
  std::mutex srt_mutex_;
  std::string srt_key_;
  std::shared_ptr<SrtCapture> srt_capture_;
};

// Replaces the link state and its message; the other members stay.
void set_agent_link_status(AgentState& state, AgentLinkState link_state, std::string_view message);
// A complete copy of the link status (the state endpoint, the tray).
AgentLinkStatus read_agent_link_status(const AgentState& state);

}  // namespace tvm::agent

template <>
struct tvm::records::json::Words<tvm::agent::AgentLinkState> {
  static constexpr std::string_view kWords[] = {"idle",   "searching", "connecting", "pending",
                                                "online", "offline",   "rejected"};
};
