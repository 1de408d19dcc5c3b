#include "engine/snapshot.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "hub/central_state.h"
#include "hub/config_file.h"
#include "hub/incidents.h"
#include "records/domain.h"
#include "records/room_status.h"

namespace tvm::engine {

namespace {

using records::json::Document;

// A member of the public view, or null when the view lacks it.
Document take_member(Document& view, const char* name) {
  const auto it = view.find(name);
  if (it == view.end()) return nullptr;
  return std::move(*it);
}

// The public view blanks the secrets for the export and the report; the
// dashboard's picture leaves them out altogether, so no client can mistake
// an empty text for the stored value. The has* flags stay.
void drop_secret_members(Document& view) {
  if (const auto rooms = view.find("rooms"); rooms != view.end() && rooms->is_array()) {
    for (Document& room : *rooms) {
      if (!room.is_object()) continue;
      room.erase("password");
      room.erase("agentToken");
    }
  }
  if (const auto settings = view.find("settings"); settings != view.end() && settings->is_object()) {
    settings->erase("remotePasswordHash");
    settings->erase("telegramToken");
  }
}

struct IncidentList {
  Document items = Document::array();
  std::uint64_t open = 0;
  std::uint64_t unackedCritical = 0;
};

IncidentList incident_list(const std::vector<hub::Incident>& incidents) {
  IncidentList out;
  for (const hub::Incident& incident : incidents) {
    if (!incident.recoveredAt) {
      ++out.open;
      if (!incident.ackAt && records::parse_word<records::Level>(incident.level) == records::Level::Danger) {
        ++out.unackedCritical;
      }
    }
    out.items.push_back(hub::write_incident_json(incident));
  }
  return out;
}

Document agent_list(hub::CentralState& state) {
  struct Listed {
    std::string hostname;
    Document doc;
  };
  std::vector<Listed> listed = state.agents.with([](const std::map<std::string, hub::AgentInfo>& agents) {
    std::vector<Listed> out;
    out.reserve(agents.size());
    for (const auto& entry : agents) out.push_back({entry.second.hostname, agents_json(entry.second)});
    return out;
  });
  // Byte order of the host name (a prefix first); equal names keep the map's
  // order. A plain `<` on the texts: a comparator that is not a strict weak
  // ordering lets the sort read past the list.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.hostname < b.hostname; });
  Document out = Document::array();
  for (Listed& agent : listed) out.push_back(std::move(agent.doc));
  return out;
}

}  // namespace

bool event_armed_now(const records::EventCfg& event, base::LocalMillis now) {
  return event.armed && base::in_event_window(event.scheduleStart, event.scheduleEnd, now);
}

bool is_armed_now(const hub::CentralState& state, base::LocalMillis now) {
  return state.config.read([&](const records::Config& config) { return event_armed_now(config.event, now); });
}

Document agents_json(const hub::AgentInfo& agent) {
  Document doc = Document::object();
  doc["agentId"] = agent.agentId;
  doc["hostname"] = agent.hostname;
  doc["roomName"] = agent.roomName;
  doc["ip"] = agent.ip;
  doc["version"] = agent.version;
  doc["software"] = agent.software;
  doc["connected"] = agent.connected;
  doc["approved"] = agent.approved;
  doc["roomId"] = agent.roomId ? Document(*agent.roomId) : Document(nullptr);
  doc["connectedAt"] = agent.connectedAt;
  doc["lastSeen"] = agent.lastSeen;
  return doc;
}

Document build_state_snapshot(hub::CentralState& state, const EvalClock& clock) {
  // One lock at a time, each for one copy or one query.
  const records::Config config = state.config.copy();
  const records::RoomRuntimeMap runtimes = state.rooms.copy_runtimes();
  const std::vector<hub::Incident> incidents = state.history.with_db([&](hub::HistoryDb& db) {
    return hub::list_panel_incidents(db, config.mode.word(), kSnapshotIncidentLimit);
  });

  Document view = hub::public_config_json(config);
  drop_secret_members(view);
  Document doc = Document::object();
  doc["rooms"] = records::write_room_runtime(config.rooms, runtimes, view);
  doc["event"] = take_member(view, "event");
  doc["settings"] = take_member(view, "settings");

  IncidentList listed = incident_list(incidents);
  doc["incidents"] = std::move(listed.items);
  doc["openCount"] = listed.open;
  doc["unackedCritical"] = listed.unackedCritical;
  doc["agents"] = agent_list(state);

  doc["serverTime"] = clock.timestamp();
  doc["version"] = std::string(kSnapshotVersion);
  doc["mode"] = config.mode.word();
  doc["armedNow"] = event_armed_now(config.event, clock.local());
  // Set before the state is shared; a path's bytes that are not UTF-8 are
  // replaced when the document is written.
  doc["startedAt"] = state.startedAt;
  doc["dataDir"] = state.dataDir.string();
  doc["reportsDir"] = state.reportsDir.string();
  doc["port"] = state.port.load();
  // While config.json lacks changes that are live, the dashboard keeps a
  // warning up: a restart would lose them.
  const std::optional<std::string> unsaved = state.config.unsaved_reason();
  doc["configSaveError"] = unsaved ? Document(*unsaved) : Document(nullptr);
  return doc;
}

std::shared_ptr<const std::string> publish_state_snapshot(hub::CentralState& state, const EvalClock& clock) {
  auto text = std::make_shared<const std::string>(
      records::json::write_document(build_state_snapshot(state, clock), records::json::Layout::Compact));
  state.feed.publish(text);
  return text;
}

}  // namespace tvm::engine
