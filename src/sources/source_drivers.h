#pragma once
// How the central talks to each kind of production software a room can run:
// one row of functions per SourceKind, beside records' kSourceKinds (which
// holds the kind's plain figures). The room poller reads a room through its
// row's reader; the room form's "test" button asks its row's connection test.
// A new kind is its enumerator and word (records/domain.h), its row in
// kSourceKinds and its row here; the table's static_assert refuses a build
// that misses one.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "net/http_client.h"
#include "records/domain.h"
#include "records/json/document.h"
#include "records/live.h"
#include "records/room.h"
#include "sources/obs_status.h"
#include "sources/vmix_xml.h"

namespace tvm::sources {

// What one reading of a room may use; the pointers outlive the reading.
struct SourceReadInputs {
  net::HttpClient* client = nullptr;  // the central's HTTP client
  const records::Room* room = nullptr;
  ObsLinkState* obs = nullptr;  // the room's OBS connection, kept between readings
  std::chrono::milliseconds requestTimeout{0};
  std::uint64_t previewMs = 0;  // interval between two OBS screenshots
  // vMix's TCP API, asked when its Web Controller fails.
  std::uint16_t vmixTcpPort = 0;
  std::chrono::milliseconds vmixTcpDeadline{0};
};

// What a connection test found, before the route adds host, port, kind and
// the agent's line.
struct ConnectionTestResult {
  bool ok = false;
  std::string error;    // not ok: the operator's text
  std::string summary;  // ok: the one-line summary
  // ok: the inputs found as the reply lists them, or null.
  records::json::Document inputs;
  // ok, vMix only: whether the state document carries audio meters.
  std::optional<bool> audioMeters;
};

// One reading of the room's software; never fails, whatever goes wrong is in
// the Sample.
using SourceReader = boost::asio::awaitable<records::Sample> (*)(SourceReadInputs inputs);
// The room form's test: one exchange with the room's software. `client` is
// the central's, held by the caller for the whole test.
using ConnectionTest = boost::asio::awaitable<ConnectionTestResult> (*)(net::HttpClient& client,
                                                                        const records::Room& room);

struct SourceDriver {
  records::SourceKind kind;
  SourceReader read;
  ConnectionTest test;
};

const SourceDriver& source_driver(records::SourceKind kind);

// How long the test waits for a vMix Web Controller, connect to last byte.
inline constexpr std::chrono::milliseconds kVmixTestTimeout{4'000};

// "vMix {version} {edition} · REC {} · MULTI {} · TX {} · {n} entradas ·
// {latency} ms", each state word "ATIVO", "PARADO" or "N/D" (not said).
std::string vmix_summary(const VmixState& state);

// The vMix inputs as the test lists them: number, state, title, type.
records::json::Document vmix_inputs_reply(const VmixState& state);

}  // namespace tvm::sources
