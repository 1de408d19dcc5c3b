#pragma once
// Bodies of the central's API. Each request record is read from the request's
// body text after its Content-Type has been checked; a route's handler runs
// only when its record was read. The readers look at JSON types and number
// ranges only: the words that give members a meaning are the handlers'.
//
// Presence of members: required ones must be present in the object form;
// `by`, `newRemotePassword` and `telegramToken` may be absent from an object
// but their element must be present in the array form (null accepted); the
// others take their default when absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "records/config.h"
#include "records/json/json.h"
#include "records/room.h"

namespace tvm::records {

// POST /api/incidents/{id}/ack, POST /api/incidents/ack-all
struct AckReq {
  std::optional<std::string> by;  // nothing: the operator name of the settings
  bool operator==(const AckReq&) const = default;
};
TVM_JSON_RECORD(AckReq);

// POST /api/arm
struct ArmReq {
  bool armed = false;  // required
  std::optional<std::string> by;
  bool operator==(const ArmReq&) const = default;
};
TVM_JSON_RECORD(ArmReq);

// One source to add, an element of BulkReq and a result of the network scan.
struct BulkItem {
  std::string kind;        // required: "vmix" or "obs" for the handler
  std::string host;        // required
  std::uint16_t port = 0;  // required
  std::string name;
  std::uint16_t agentPort = 0;
  bool operator==(const BulkItem&) const = default;
};
TVM_JSON_RECORD(BulkItem);

// POST /api/rooms/bulk
struct BulkReq {
  std::vector<BulkItem> items;  // required; may be empty
  bool operator==(const BulkReq&) const = default;
};
TVM_JSON_RECORD(BulkReq);

// POST /api/mode
struct ModeReq {
  std::string mode;  // required
  bool operator==(const ModeReq&) const = default;
};
TVM_JSON_RECORD(ModeReq);

// POST /api/rooms/move
struct MoveReq {
  std::uint32_t id = 0;  // required
  std::int32_t dir = 0;  // required
  bool operator==(const MoveReq&) const = default;
};
TVM_JSON_RECORD(MoveReq);

// POST /api/open
struct OpenReq {
  std::string what;  // required
  bool operator==(const OpenReq&) const = default;
};
TVM_JSON_RECORD(OpenReq);

// POST /api/rooms, POST /api/test-connection
struct RoomReq {
  Room room;  // required; starts from the room defaults
  bool keepPassword = false;
  bool keepAgentToken = false;
  bool operator==(const RoomReq&) const = default;
};
TVM_JSON_RECORD(RoomReq);

// POST /api/report/save
struct SaveReq {
  std::string fmt;  // required
  bool open = false;
  bool operator==(const SaveReq&) const = default;
};
TVM_JSON_RECORD(SaveReq);

// POST /api/discovery/scan
struct ScanReq {
  std::string spec;                       // required
  std::optional<std::uint16_t> vmixPort;  // nothing: the scan's own default
  std::optional<std::uint16_t> obsPort;
  bool operator==(const ScanReq&) const = default;
};
TVM_JSON_RECORD(ScanReq);

// POST /api/agents/approve, POST /api/agents/reject
struct AgentReq {
  std::string agentId;  // required
  bool operator==(const AgentReq&) const = default;
};
TVM_JSON_RECORD(AgentReq);

// POST /api/login
struct LoginReq {
  std::string password;  // required
  bool operator==(const LoginReq&) const = default;
};
TVM_JSON_RECORD(LoginReq);

// POST /api/incidents/archive
struct ArchiveReq {
  bool all = false;
  bool operator==(const ArchiveReq&) const = default;
};
TVM_JSON_RECORD(ArchiveReq);

// POST /api/demo/scenario
struct ScenarioReq {
  std::uint32_t roomId = 0;  // required
  std::string scenario;      // required
  bool operator==(const ScenarioReq&) const = default;
};
TVM_JSON_RECORD(ScenarioReq);

// POST /api/settings
struct SettingsReq {
  Settings settings;  // required; starts from the settings defaults
  std::optional<std::string> newRemotePassword;
  std::optional<std::string> telegramToken;
  bool operator==(const SettingsReq&) const = default;
};
TVM_JSON_RECORD(SettingsReq);

// What the body readers need of an HTTP request; the server fills it and
// keeps the viewed bytes alive for the call.
struct BodyRequest {
  std::optional<std::string_view> content_type;  // the Content-Type header, when present
  std::string_view body;
  bool body_readable = true;  // false: the body could not be read (limit, broken stream)
};

enum class BodyFailureKind {
  NoJsonContentType,
  BodyNotReadable,
  Syntax,  // error set
  Data,    // error set
};

struct BodyFailure {
  BodyFailureKind kind = BodyFailureKind::Data;
  json::ReadError error;  // only for Syntax and Data
};

// A request record read from a body, or why not.
template <class T>
using BodyResult = Expected<T, BodyFailure>;

// Media type application/json or application/<anything>+json, in any case,
// with or without parameters.
bool is_json_content_type(std::string_view header_value);

// The one reader of every request record (and of the event-save body):
// content type checked, body readable, record read with its key path.
//   auto req = read_request_body<ModeReq>(request);
template <class T>
BodyResult<T> read_request_body(const BodyRequest& request) {
  if (!request.content_type || !is_json_content_type(*request.content_type)) {
    return BodyFailure{BodyFailureKind::NoJsonContentType, {}};
  }
  if (!request.body_readable) return BodyFailure{BodyFailureKind::BodyNotReadable, {}};
  auto read = json::read_body<T>(request.body);
  if (!read.ok()) {
    BodyFailureKind kind =
        read.error().kind == json::ErrorClass::Syntax ? BodyFailureKind::Syntax : BodyFailureKind::Data;
    return BodyFailure{kind, read.error()};
  }
  return std::move(read).value();
}

// Without any Content-Type header the acknowledgement reads nothing and names
// no actor of its own; a header that is present but not JSON still fails.
BodyResult<std::optional<AckReq>> read_ack_req_body(const BodyRequest& request);

}  // namespace tvm::records
