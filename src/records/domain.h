#pragma once
// The fixed words of the monitoring domain as enumerations. Each is read and
// written as exactly the word the dashboard, the database and the reports
// already use; compare values, never the words.
//
// Members filled only by this system's own code hold the enumerations (a
// destination's state among them). Members that keep whatever text arrived
// (the configuration's mode, a room's kind and route, the state words of a
// reading and of its SRT flows, which an agent sends, the agent's software
// setting in agent.json) hold a json::KeptWord<E>: the enumerator of a known
// word, or the text of any other, written back as it came. The words still
// kept as plain texts (a destination's and a preview's kind) are tested
// through json::parse_word<E>, which gives nothing for a word outside the set.

#include <cstdint>
#include <string_view>

#include "records/json/codec.h"

namespace tvm::records {

// An incident's or a condition's level.
enum class Level : std::uint8_t { Warn, Danger };

// A room's overall state as the dashboard colours it.
enum class Severity : std::uint8_t { Off, Good, Idle, Warn, Danger };

// How the central reaches a room's source.
enum class Conn : std::uint8_t { Connecting, Online, Offline, Disabled, Unconfigured, Unsupported };

// The state word of recording, multicorder, streaming and the SRT summary.
// "na": the software has no such output, or there is nothing to watch.
enum class OutputState : std::uint8_t { On, Off, Paused, Reconnecting, Warn, Na, Unknown };

// The state of one public destination.
enum class DestState : std::uint8_t { On, Off, Error, Manual, Unknown };

// What the points of a room's trend line measure.
enum class HistoryKind : std::uint8_t { AudioDb, Kbps };

// The configuration's mode of operation.
enum class Mode : std::uint8_t { Real, Demo };

// The production software behind a room.
enum class SourceKind : std::uint8_t { Vmix, Obs, None };

// The agent's software setting: a kind to read, or "auto" for whichever
// runs on its machine.
enum class AgentSoftware : std::uint8_t { Auto, Vmix, Obs, None };

// The route to a room's source.
enum class Via : std::uint8_t { Direct, Agent };

// What a stream destination is: watched by hand, an output of the source, or
// a public page the central checks itself.
enum class DestKind : std::uint8_t { Manual, VmixChannel, ObsStream, Http, Youtube };

// How the dashboard shows a room's video.
enum class PreviewKind : std::uint8_t { Auto, Video, Image, Iframe, None };

using json::KeptWord;
using json::parse_word;
using json::word_of;

}  // namespace tvm::records

template <>
struct tvm::records::json::Words<tvm::records::Level> {
  static constexpr std::string_view kWords[] = {"warn", "danger"};
};
template <>
struct tvm::records::json::Words<tvm::records::Severity> {
  static constexpr std::string_view kWords[] = {"off", "good", "idle", "warn", "danger"};
};
template <>
struct tvm::records::json::Words<tvm::records::Conn> {
  static constexpr std::string_view kWords[] = {"connecting", "online",       "offline",
                                                "disabled",   "unconfigured", "unsupported"};
};
template <>
struct tvm::records::json::Words<tvm::records::OutputState> {
  static constexpr std::string_view kWords[] = {"on",   "off", "paused", "reconnecting",
                                                "warn", "na",  "unknown"};
};
template <>
struct tvm::records::json::Words<tvm::records::DestState> {
  static constexpr std::string_view kWords[] = {"on", "off", "error", "manual", "unknown"};
};
template <>
struct tvm::records::json::Words<tvm::records::HistoryKind> {
  static constexpr std::string_view kWords[] = {"audio_db", "kbps"};
};
template <>
struct tvm::records::json::Words<tvm::records::Mode> {
  static constexpr std::string_view kWords[] = {"real", "demo"};
};
template <>
struct tvm::records::json::Words<tvm::records::SourceKind> {
  static constexpr std::string_view kWords[] = {"vmix", "obs", "none"};
};
template <>
struct tvm::records::json::Words<tvm::records::AgentSoftware> {
  static constexpr std::string_view kWords[] = {"auto", "vmix", "obs", "none"};
};
template <>
struct tvm::records::json::Words<tvm::records::Via> {
  static constexpr std::string_view kWords[] = {"direct", "agent"};
};
template <>
struct tvm::records::json::Words<tvm::records::DestKind> {
  static constexpr std::string_view kWords[] = {"manual", "vmix-channel", "obs-stream", "http", "youtube"};
};
template <>
struct tvm::records::json::Words<tvm::records::PreviewKind> {
  static constexpr std::string_view kWords[] = {"auto", "video", "image", "iframe", "none"};
};
