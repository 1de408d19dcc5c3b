/*
 * Builds the JSON report and the incidents CSV, each as one string reserved up front from a size
 * estimate. On the JSON path, write_json writes the top-level keys in byte order and takes the
 * incidents through a callback. That lets write_json_report feed an in-memory list while
 * build_json_report streams the incidents of a ReportWindow from the database. On the CSV path,
 * append_csv_row writes one row per incident and reuses one scratch cell for numbers, timestamps
 * and durations. Timestamps and durations share helpers that turn stored text into dd/mm/yyyy
 * hh:mm:ss and hh:mm:ss.
 */
#include "hub/report_json_csv.h"

#include "base/field_scanner.h"
#include "base/text.h"

#include <algorithm>
#include <cstdio>

#include "hub/room_stats.h"
#include "records/domain.h"
#include "records/json/json.h"

namespace tvm::hub {
namespace {

namespace json = records::json;
using std::chrono::milliseconds;
// Writes the last two decimal digits of v, zero-padded: 7 gives "07", and 123 gives 123/10%10 = 2
// then 123%10 = 3, so "23".
void append_two_digits(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Zero for an absent text, so the size estimates can add every optional field without checking it
// first.
std::size_t text_size(const std::optional<std::string>& text) {
  return text ? text->size() : 0;
}

// Any mode word that does not parse as Demo, an unknown one included, is reported with the real
// read-only text.
std::string_view report_mode_text(const std::string& mode) {
  return records::parse_word<records::Mode>(mode) == records::Mode::Demo ? "DEMONSTRACAO (dados simulados)"
                                                                         : "LEITURA REAL (somente leitura)";
}

// Copied into every JSON report's notes array, in this order.
constexpr std::string_view kReportNotes[] = {
    "N/D significa m\xC3\xA9trica n\xC3\xA3o dispon\xC3\xADvel pela fonte; nunca \xC3\xA9 tratada como OK.",
    "O monitor \xC3\xA9 somente leitura: n\xC3\xA3o envia comandos ao vMix/OBS.",
    "streaming=True do vMix indica atividade global, n\xC3\xA3o entrega confirmada em cada destino.",
};

// The incident's JSON form plus `durationS`, streamed from its description
// (no document per row: reports hold 100000 of them).
void write_report_incident(json::Writer& w, const Incident& inc, ReportTime now) {
  // durationS is null when detectedAt or a present recoveredAt does not parse, because
  // incident_duration_secs gives nothing then.
  json::write_with_member(w, inc, "durationS", [&](json::Writer& out) {
    if (const auto secs = incident_duration_secs(inc, now)) {
      out.i64(*secs);
    } else {
      out.null();
    }
  });
}

// A room's counters with the room's id, which the counters are keyed by.
void write_room_stats(json::Writer& w, std::uint32_t room_id, const RoomStats& s) {
  json::write_with_member(w, s, "roomId", [&](json::Writer& out) { out.u64(room_id); });
}

// Writes one room object with its keys in byte order. The configuration fields (expect, host, id,
// name, port, source) always come from room. Every other field comes from rt or stats and becomes
// null when that pointer is null.
void write_report_room(json::Writer& w, const records::Room& room, const records::RoomRuntime* rt,
                       const RoomStats* stats) {
  // Every live member is null for a room that no evaluation has touched yet.
  const auto live = [&](auto records::RoomRuntime::*member) {
    if (rt) {
      // The member's declared type picks the codec, so each live field is written in its own
      // type's JSON form.
      json::Codec<std::remove_cvref_t<decltype(rt->*member)>>::write(w, rt->*member);
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.key("conditions");
  if (rt) {
    json::Codec<std::vector<records::Condition>>::write(w, rt->conditions);
  } else {
    w.null();
  }
  w.key("connection");
  live(&records::RoomRuntime::conn);
  w.key("expect");
  json::Codec<records::Monitor>::write(w, room.expect);
  w.key("host");
  w.string(room.host);
  w.key("id");
  w.u64(room.id);
  w.key("lastOk");
  if (rt) {
    json::Codec<std::optional<std::string>>::write(w, rt->lastOk);
  } else {
    w.null();
  }
  w.key("multiCorder");
  live(&records::RoomRuntime::multi);
  w.key("name");
  w.string(room.name);
  w.key("port");
  w.u64(room.port);
  w.key("recording");
  live(&records::RoomRuntime::rec);
  w.key("source");
  w.string(room.kind.word());
  w.key("stats");
  // Null when no counters were passed for this room.
  if (stats) {
    write_room_stats(w, room.id, *stats);
  } else {
    w.null();
  }
  w.key("status");
  live(&records::RoomRuntime::severity);
  w.key("streaming");
  live(&records::RoomRuntime::stream);
  w.end_object();
}

// Room for the texts plus the fixed part of one indented incident object, so
// that the report text is allocated once instead of doubling its way up.
constexpr std::size_t kJsonIncidentFixedBytes = 480;

// Estimate for everything except the incidents: 4096 fixed bytes, 1024 per room and 160 per audit
// entry. With 3 rooms and 10 audit entries that is 4096 + 3072 + 1600 = 8768 bytes.
std::size_t json_size_beside_incidents(const ReportData& data) {
  return 4096 + data.config.rooms.size() * 1024 + data.audit.size() * 160;
}

// The fixed 480 bytes plus the incident's variable texts, with evidence counted at 5/4 of its
// size. Names and key of 20 bytes, text of 100 and evidence of 400 give 480 + 20 + 100 + 500 =
// 1100 bytes.
std::size_t json_incident_size(const Incident& inc) {
  return kJsonIncidentFixedBytes + inc.roomName.size() + inc.key.size() + inc.text.size() +
         inc.evidence.size() * 5 / 4 + text_size(inc.closeReason) + text_size(inc.ackBy);
}

// Always quotes the field and doubles each embedded quote: =a"b becomes "'=a""b" once the formula
// prefix is added.
void append_csv_field(std::string& out, std::string_view field) {
  out += '"';
  // A leading formula character would be run by the spreadsheet.
  if (!field.empty() &&
      (field.front() == '=' || field.front() == '+' || field.front() == '-' || field.front() == '@')) {
    out += '\'';
  }
  std::size_t start = 0;
  // Each pass copies up to and including the next quote, then adds a second quote, so start always
  // sits just past the last quote handled.
  for (std::size_t q = field.find('"'); q != std::string_view::npos; q = field.find('"', start)) {
    out.append(field.data() + start, q - start + 1);
    out += '"';
    start = q + 1;
  }
  // The tail after the last quote, or the whole field when it has none.
  out.append(field.data() + start, field.size() - start);
  out += '"';
}

// A CSV row's bytes beside its room name, key, text, close reason and actor.
constexpr std::size_t kCsvRowFixedBytes = 200;

// Semicolon-separated with a CRLF ending. Its thirteen column names line up with the thirteen
// fields that append_csv_row writes, in the same order.
constexpr std::string_view kCsvHeader =
    "\xEF\xBB\xBFid;modo;sala;chave;nivel;descricao;detectado_em;confirmado_em;recuperado_em;duracao;"
    "motivo_encerramento;reconhecido_em;reconhecido_por\r\n";

// cell is scratch owned by the caller and reused for every formatted value of every row. Each
// field is followed by a semicolon except the last, which ends the row with CRLF instead.
void append_csv_row(std::string& out, std::string& cell, const Incident& inc, ReportTime now) {
  const auto field = [&](std::string_view text) {
    append_csv_field(out, text);
    out += ';';
  };
  // Shows the stored timestamp in readable form, or the raw text when it does not parse.
  const auto timestamp = [&](std::string_view text) {
    cell.clear();
    append_local_timestamp(cell, text);
    field(cell);
  };

  cell.clear();
  base::append_integer(cell, inc.id);
  field(cell);
  field(inc.mode);
  field(inc.roomName);
  field(inc.key);
  // Any level other than Danger, including one that does not parse, gets the warning word.
  field(records::parse_word<records::Level>(inc.level) == records::Level::Danger ? "CRITICO" : "ATENCAO");
  field(inc.text);
  timestamp(inc.detectedAt);
  timestamp(inc.startedAt);
  // An incident with no recovery time shows a fixed word in that column.
  if (inc.recoveredAt) {
    timestamp(*inc.recoveredAt);
  } else {
    field("ATIVA");
  }
  cell.clear();
  // The duration cell stays empty when a timestamp does not parse. The value is clamped at zero,
  // so the unsigned cast keeps it exact.
  if (const auto secs = incident_duration_secs(inc, now))
    append_duration_hms(cell, static_cast<std::uint64_t>(*secs));
  field(cell);
  field(inc.closeReason ? std::string_view(*inc.closeReason) : std::string_view());
  if (inc.ackAt) {
    timestamp(*inc.ackAt);
  } else {
    field("");
  }
  // The last field, written without a trailing semicolon.
  append_csv_field(out, inc.ackBy ? std::string_view(*inc.ackBy) : std::string_view());
  out += "\r\n";
}

}  // namespace

// Whole seconds from detection to recovery, or to now while the incident is open. Gives nothing
// when detectedAt, or a present recoveredAt, does not parse, and clamps to zero when the end comes
// before the start. Detected at 10:00:00.000 and recovered at 10:01:30.900 gives 90, since the
// cast truncates.
std::optional<std::int64_t> incident_duration_secs(const Incident& incident, ReportTime now) {
  const auto start = base::parse_report_timestamp(incident.detectedAt);
  if (!start) return std::nullopt;
  base::SystemMillis end;
  if (incident.recoveredAt) {
    const auto recovered = base::parse_report_timestamp(*incident.recoveredAt);
    if (!recovered) return std::nullopt;
    end = recovered->instant;
  } else {
    // Floored so now has the millisecond precision of the parsed instants.
    end = std::chrono::floor<milliseconds>(now);
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(end - start->instant).count();
  return std::max<std::int64_t>(secs, 0);
}

// An unparsable timestamp is still shown as written rather than left out.
void append_local_timestamp(std::string& out, std::string_view text) {
  if (!append_readable_timestamp(out, text)) out += text;
}

// Appends dd/mm/yyyy hh:mm:ss and returns true, or appends nothing and returns false when the text
// does not parse. An instant at 13:30 UTC with an offset of -180 minutes prints as 10:30:00.
bool append_readable_timestamp(std::string& out, std::string_view text) {
  const auto read = base::parse_report_timestamp(text);
  if (!read) return false;
  // The wall-clock time the text itself states, in its own offset.
  const auto wall = read->instant + std::chrono::minutes{read->offset_minutes};
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(wall - day)};
  append_two_digits(out, static_cast<unsigned>(ymd.day()));
  out += '/';
  append_two_digits(out, static_cast<unsigned>(ymd.month()));
  out += '/';
  char year[8];
  // %04d pads a year below 1000 to four digits, and a failed call appends nothing.
  const int n = std::snprintf(year, sizeof year, "%04d", static_cast<int>(ymd.year()));
  out.append(year, n > 0 ? static_cast<std::size_t>(n) : 0);
  out += ' ';
  append_two_digits(out, static_cast<unsigned>(hms.hours().count()));
  out += ':';
  append_two_digits(out, static_cast<unsigned>(hms.minutes().count()));
  out += ':';
  append_two_digits(out, static_cast<unsigned>(hms.seconds().count()));
  return true;
}

std::string format_local_timestamp(std::string_view text) {
  std::string out;
  append_local_timestamp(out, text);
  return out;
}

// Hours get two digits at least but are never cut, so 3725 s gives 01:02:05 and 360000 s gives
// 100:00:00.
void append_duration_hms(std::string& out, std::uint64_t seconds) {
  const std::uint64_t hours = seconds / 3600;
  if (hours < 10) out += '0';
  base::append_integer(out, hours);
  out += ':';
  append_two_digits(out, static_cast<unsigned>(seconds / 60 % 60));
  out += ':';
  append_two_digits(out, static_cast<unsigned>(seconds % 60));
}

std::string format_duration_hms(std::uint64_t seconds) {
  std::string out;
  append_duration_hms(out, seconds);
  return out;
}

namespace {

// The whole report; `each_incident(row)` calls row(incident) for every
// incident, newest first.
template <class EachIncident>
std::string write_json(const ReportData& data, std::size_t size, ReportTime now,
                       EachIncident&& each_incident) {
  std::string out;
  // size only sets the capacity; the text still grows if the estimate falls short.
  out.reserve(size);
  json::Writer w(out, json::Layout::Pretty, json::Order::ByteOrder);
  w.begin_object();

  w.key("audit");
  w.begin_array();
  for (const AuditEntry& a : data.audit) {
    w.element();
    json::Codec<AuditEntry>::write(w, a);
  }
  w.end_array();

  // The event as the public configuration view shows it: it holds no secret.
  w.key("event");
  json::Codec<records::EventCfg>::write(w, data.config.event);
  w.key("generatedAt");
  // Written in the stored timestamp format, not the readable one.
  w.string(base::format_stored_timestamp(now));
  w.key("generator");
  w.string(std::string("TARVO Vondra Monitor ") + std::string(kReportVersion));

  w.key("incidents");
  w.begin_array();
  // The callback decides where the incidents come from and in what order; each one is written
  // inside this array.
  each_incident([&](const Incident& inc) {
    w.element();
    write_report_incident(w, inc, now);
  });
  w.end_array();

  w.key("mode");
  w.string(report_mode_text(std::string(data.config.mode.word())));
  w.key("monitorStartedAt");
  w.string(data.startedAt);
  w.key("notes");
  w.begin_array();
  for (const std::string_view note : kReportNotes) {
    w.element();
    w.string(note);
  }
  w.end_array();

  w.key("rooms");
  w.begin_array();
  for (const records::Room& room : data.config.rooms) {
    // A room with no runtime entry passes nullptr, so its live fields come out as null.
    const auto rt = data.runtimes.find(room.id);
    w.element();
    write_report_room(w, room, rt == data.runtimes.end() ? nullptr : &rt->second,
                      find_room_stats(data.stats, room.id));
  }
  w.end_array();

  w.end_object();
  return out;
}

}  // namespace

// Sums the per-incident estimates over the in-memory list, then writes the incidents in list
// order.
std::string write_json_report(const ReportData& data, ReportTime now) {
  std::size_t size = json_size_beside_incidents(data);
  for (const Incident& inc : data.incidents) size += json_incident_size(inc);
  return write_json(data, size, now, [&](const auto& row) {
    for (const Incident& inc : data.incidents) row(inc);
  });
}

// Sized at 200 fixed bytes per row plus the row's variable texts.
std::string write_incidents_csv(const std::vector<Incident>& incidents, ReportTime now) {
  std::string out;
  std::size_t size = kCsvHeader.size();
  for (const Incident& inc : incidents) {
    size += kCsvRowFixedBytes + inc.roomName.size() + inc.key.size() + inc.text.size() +
            text_size(inc.closeReason) + text_size(inc.ackBy);
  }
  out.reserve(size);
  out += kCsvHeader;
  std::string cell;
  // Oldest first: the list comes newest first.
  for (auto it = incidents.rbegin(); it != incidents.rend(); ++it) append_csv_row(out, cell, *it, now);
  return out;
}

std::string build_json_report(CentralState& state, ReportTime now) {
  // Streamed from the database a page at a time, into a text sized once.
  const ReportData data = gather_report_data(state, kJsonReportAuditLimit);
  const std::string mode(data.config.mode.word());
  // The window's count and byte totals size the text here and are also passed to the streaming
  // call.
  const ReportWindow window = window_of_report(state, mode);
  // The same sum as json_incident_size, taken from totals: 1000 incidents with 200000 text bytes
  // and 80000 evidence bytes add 480000 + 200000 + 100000.
  const std::size_t size =
      json_size_beside_incidents(data) + static_cast<std::size_t>(window.count) * kJsonIncidentFixedBytes +
      static_cast<std::size_t>(window.textBytes) + static_cast<std::size_t>(window.evidenceBytes) * 5 / 4;
  return write_json(data, size, now, [&](const auto& row) {
    for_each_report_incident_newest_first(state, mode, window, row);
  });
}

std::string build_incidents_csv(CentralState& state, ReportTime now) {
  // Only the mode word is copied out of the configuration.
  const std::string mode =
      state.config.read([](const records::Config& c) { return std::string(c.mode.word()); });
  // Streamed from the database a page at a time, into a text sized once.
  const ReportWindow window = window_of_report(state, mode);
  std::string out;
  out.reserve(kCsvHeader.size() + static_cast<std::size_t>(window.count) * kCsvRowFixedBytes +
              static_cast<std::size_t>(window.textBytes));
  out += kCsvHeader;
  std::string cell;
  // Rows are written in the order for_each_report_incident gives them, with no reversal here.
  for_each_report_incident(state, mode, window,
                           [&](const Incident& inc) { append_csv_row(out, cell, inc, now); });
  return out;
}

}  // namespace tvm::hub
