/*
 * Renders the HTML report from a ReportData copy: a header with the event name and a mode badge, a
 * summary table per room, the incidents oldest first, the audit rows and a closing note.
 * write_page holds the layout for both entry points, which differ only in where incidents come
 * from. write_html_report walks the list in memory. build_html_report walks the database twice
 * through for_each_report_incident: once to count per room and size the buffer, then again to
 * write the rows. Outside text enters the page only through the escaping helpers.
 */
#include "hub/report_html.h"

#include <locale.h>
#include <wctype.h>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "base/text.h"
#include "base/utf8.h"
#include "records/domain.h"
#include "records/source_kinds.h"

namespace tvm::hub {
namespace {

// Counter seconds cut to a whole number; a negative value or one that is not
// a number counts as 0, a value past the 64-bit range as its largest value.
std::uint64_t whole_seconds(double seconds) {
  // The negated test also sends NaN to 0, since any comparison with NaN is false; 3725.9 becomes
  // 3725.
  if (!(seconds > 0)) return 0;
  // The bound is 2^64, which does not fit in 64 bits, and casting any double at or past it is
  // undefined, so it is clamped before the cast.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

// A timestamp shown as stored when unreadable is outside text: escaped too.
void append_timestamp(std::string& out, std::string_view text) {
  if (!append_readable_timestamp(out, text)) append_html_escaped(out, text);
}

void append_counter_duration(std::string& out, double seconds) {
  append_duration_hms(out, whole_seconds(seconds));
}

// part × 100 / whole as a percentage, or "N/D" without monitored time.
std::string share_of(double part, double whole) {
  // The negated test also catches NaN and zero; part 30 over whole 120 gives 25.0, written as
  // 25.0%.
  if (!(whole > 0)) return "N/D";
  return format_percentage(part * 100 / whole);
}

// Upper case by code point, as the room kinds are shown (vmix -> VMIX). The
// C.UTF-8 locale gives towupper the whole of Unicode; without it only ASCII
// changes.
std::string upper_case(std::string_view text) {
  // Created once and reused for every call; if newlocale fails it stays null and only the ASCII
  // branch changes case.
  static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      ++i;
      continue;
    }
    const base::DecodedUtf8 d = base::decode_utf8(text, i);
    // A byte that starts no valid sequence is copied unchanged and stepped over alone, so broken
    // input passes through instead of halting the loop.
    if (d.length == 0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::uint32_t cp = d.code_point;
    if (kUtf8 != static_cast<locale_t>(nullptr)) {
      const auto upper = static_cast<std::uint32_t>(towupper_l(static_cast<wint_t>(cp), kUtf8));
      // Keep the code point when the library hands back something that is not
      // a scalar value.
      if (upper <= 0x10FFFF && (upper < 0xD800 || upper > 0xDFFF)) cp = upper;
    }
    // Re-encoded from the code point while the input advances by the decoded length, so output
    // length can differ from input length.
    base::append_utf8(out, cp);
    i += d.length;
  }
  return out;
}

// Off and any value not listed fall through to N/A, which is also what a room with no runtime
// shows.
std::string_view status_label(records::Severity severity) {
  switch (severity) {
    case records::Severity::Danger:
      return "FALHA";
    case records::Severity::Good:
      return "OK";
    case records::Severity::Warn:
      return "ATEN\xC3\x87\xC3\x83O";
    case records::Severity::Idle:
      return "PREPARA\xC3\x87\xC3\x83O";
    case records::Severity::Off:
      break;
  }
  return "N/A";
}

bool is_danger(const Incident& inc) {
  // Any level word that does not parse as Danger, unknown words included, counts on the other
  // side.
  return records::parse_word<records::Level>(inc.level) == records::Level::Danger;
}

struct LevelCounts {
  std::uint64_t danger = 0;
  std::uint64_t other = 0;
};

void append_summary_row(std::string& out, const records::Room& room, const RoomStats* stats,
                        const records::RoomRuntime* rt, LevelCounts counts) {
  const RoomStats none{};
  // A room with no counters is shown with a default RoomStats rather than left out.
  const RoomStats& s = stats ? *stats : none;
  const double m = s.monitoredS;
  const auto cell = [&](std::string_view text) {
    out += "<td>";
    out += text;
    out += "</td>";
  };

  out += "<tr><td><b>";
  append_html_escaped(out, room.name);
  out += "</b><br><small>";
  append_html_escaped(out, upper_case(room.kind.word()));
  out += ' ';
  append_html_escaped(out, room.host);
  out += "</small></td><td>";
  append_counter_duration(out, m);
  out += "</td>";
  cell(share_of(s.onlineS, m));
  // A share appears only when the room expects recording, or for multicorder when its kind has one
  // and it is expected; otherwise a fixed label takes the cell.
  cell(room.expect.record ? share_of(s.recS, m) : "n\xC3\xA3o exigido");
  cell(records::has_multicorder(room.kind) && room.expect.multi ? share_of(s.multiS, m)
                                                                : "n\xC3\xA3o exigido");
  out += "<td>";
  append_counter_duration(out, s.failS);
  out += "</td>";
  // Without failure time the cell is 0% even when nothing was monitored, where share_of would have
  // given N/D.
  cell(s.failS > 0 ? share_of(s.failS, m) : "0%");
  out += "<td class=c>";
  base::append_integer(out, counts.danger);
  out += "</td><td class=w>";
  base::append_integer(out, counts.other);
  out += "</td><td class='s ";
  // A room with no runtime is shown as Off; the severity's word also goes into the cell's class
  // attribute next to s.
  const records::Severity severity = rt ? rt->severity : records::Severity::Off;
  append_html_attribute(out, records::word_of(severity));
  out += "'>";
  out += status_label(severity);
  out += "</td></tr>\n";
}

void append_incident_row(std::string& out, const Incident& inc, ReportTime now) {
  out += "<tr class='";
  // The level word becomes the row's class, so rows of level danger or warn get their third cell
  // coloured by the stylesheet.
  append_html_attribute(out, inc.level);
  out += "'><td>";
  append_timestamp(out, inc.detectedAt);
  out += "</td><td>";
  append_html_escaped(out, inc.roomName);
  out += "</td><td>";
  // Only Danger gets the first label; every other level shows the second.
  out += is_danger(inc) ? "CR\xC3\x8DTICO" : "ATEN\xC3\x87\xC3\x83O";
  out += "</td><td><b>";
  append_html_escaped(out, inc.text);
  out += "</b></td><td>";
  // An open incident shows a fixed marker instead of a recovery time.
  if (inc.recoveredAt) {
    append_timestamp(out, *inc.recoveredAt);
  } else {
    out += "<b>ATIVA</b>";
  }
  out += "</td><td>";
  // The duration is measured against now, so an open incident can still get one; when none is
  // returned the cell stays empty.
  if (const auto secs = incident_duration_secs(inc, now))
    append_duration_hms(out, static_cast<std::uint64_t>(*secs));
  out += "</td><td>";
  if (inc.closeReason) append_html_escaped(out, *inc.closeReason);
  out += "</td><td>";
  // Acknowledged rows show when and, if recorded, by whom; others show a placeholder.
  if (inc.ackAt) {
    append_timestamp(out, *inc.ackAt);
    out += " \xC2\xB7 ";
    if (inc.ackBy) append_html_escaped(out, *inc.ackBy);
  } else {
    out += "\xE2\x80\x94";
  }
  out += "</td></tr>\n";
}

void append_audit_row(std::string& out, const AuditEntry& a) {
  out += "<tr><td>";
  append_timestamp(out, a.at);
  // Actor, action and detail share one loop: each closes the previous cell, opens its own and is
  // escaped.
  for (const std::string* text : {&a.actor, &a.action, &a.detail}) {
    out += "</td><td>";
    append_html_escaped(out, *text);
  }
  out += "</td></tr>\n";
}

// The page is assembled from these fixed pieces in order; each ends where generated text follows
// (title, heading, table rows), so write_page must append in the same sequence.
constexpr std::string_view kPageHead = R"html(<!DOCTYPE html>
<html lang="pt-BR"><head><meta charset="utf-8"><title>Relatório · )html";

constexpr std::string_view kPageStyle = R"html(</title>
<style>
body{font:12px 'Segoe UI',Arial,sans-serif;color:#111;margin:28px;background:#fff}
h1{font-size:20px;margin:0}
h2{font-size:13px;margin:26px 0 8px;letter-spacing:.06em;text-transform:uppercase;border-bottom:2px solid #00df86;padding-bottom:4px}
.meta{color:#555;margin-top:4px}
.brand{color:#0aa;font-weight:800;letter-spacing:.18em;font-size:10px}
table{width:100%;border-collapse:collapse;font-size:11px}
th,td{border-bottom:1px solid #ddd;padding:5px 6px;text-align:left;vertical-align:top}
th{background:#f2f4f5;font-size:10px;text-transform:uppercase;letter-spacing:.05em}
tr.danger td:nth-child(3){color:#c8102e;font-weight:700}
tr.warn td:nth-child(3){color:#b26b00;font-weight:700}
td.c{color:#c8102e;font-weight:700}
td.w{color:#b26b00}
.s{font-weight:700}
.s.good{color:#008f55}.s.danger{color:#c8102e}.s.warn{color:#b26b00}
.note{font-size:10px;color:#555;margin-top:18px;line-height:1.5}
.badge{display:inline-block;border:1px solid #999;padding:2px 6px;font-size:10px;margin-left:8px}
@media print{body{margin:10mm}button{display:none}}
button{float:right;padding:8px 14px;font-weight:700;background:#00df86;border:0;cursor:pointer}
</style></head><body>
<button onclick="window.print()">Imprimir / salvar PDF</button>
<div class="brand">TARVO · VONDRA OPS</div>
<h1>)html";

constexpr std::string_view kSummaryTable = R"html(</div>
<h2>Resumo por sala</h2>
<table><thead><tr><th>Sala</th><th>Tempo monitorado</th><th>Online</th><th>REC ativo</th><th>MultiCorder</th><th>Tempo em falha</th><th>% falha</th><th>Críticos</th><th>Atenção</th><th>Status atual</th></tr></thead><tbody>
)html";

constexpr std::string_view kIncidentTable = R"html(</tbody></table>
<h2>Ocorrências (detecção → recuperação)</h2>
<table><thead><tr><th>Detectado</th><th>Sala</th><th>Nível</th><th>Descrição</th><th>Recuperado</th><th>Duração</th><th>Encerramento</th><th>Reconhecimento</th></tr></thead><tbody>
)html";

constexpr std::string_view kNoIncidentRow =
    "<tr><td colspan=8 style='text-align:center;color:#666'>Nenhuma ocorrência registrada</td></tr>\n";

constexpr std::string_view kAuditTable = R"html(</tbody></table>
<h2>Trilha de auditoria</h2>
<table><thead><tr><th>Quando</th><th>Quem</th><th>Ação</th><th>Detalhe</th></tr></thead><tbody>
)html";

constexpr std::string_view kPageEnd = R"html(</tbody></table>
<div class="note">Tempo monitorado conta apenas períodos com alertas armados e dentro da janela operacional. "N/D" indica métrica não fornecida pela fonte — nunca é considerada OK.<br>
O monitor é somente leitura (não envia comandos ao vMix/OBS). O estado streaming=True do vMix indica atividade global de transmissão e não confirma entrega em cada destino.<br>
Reconhecer uma ocorrência registra ciência do operador, não apaga o problema nem a auditoria.</div>
</body></html>)html";

}  // namespace

// Escapes the four characters that can break element text or a double-quoted attribute; the single
// quote is left to append_html_attribute.
void append_html_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_html_escaped(out, text);
  return out;
}

void append_html_attribute(std::string& out, std::string_view text) {
  std::size_t start = 0;
  // Splits at each single quote: the stretch before it is escaped as usual and the quote becomes
  // &#39;, so a value can sit in the single-quoted class attributes this file writes; a'b gives
  // a&#39;b.
  for (std::size_t q = text.find('\''); q != std::string_view::npos; q = text.find('\'', start)) {
    append_html_escaped(out, text.substr(start, q - start));
    out += "&#39;";
    start = q + 1;
  }
  append_html_escaped(out, text.substr(start));
}

std::string format_percentage(double value) {
  // NaN and infinities, for instance from a huge part over a tiny whole, come out as N/D.
  if (!std::isfinite(value)) return "N/D";
  // The largest double written in full is 309 digits long.
  char buf[400];
  // Fixed notation with one decimal rounds 99.96 to 100.0; to_chars writes no terminator, so r.ptr
  // marks where the text ends.
  const auto r = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::fixed, 1);
  std::string out(buf, r.ptr);
  out += '%';
  return out;
}

namespace {

// What the page needs of the incidents before it lists them: each room's
// counts by level for the summary, and their texts' bytes to size the page.
struct PageCounts {
  // Ordered by room id; only rooms with at least one incident get an entry.
  std::map<std::uint32_t, LevelCounts> rooms;
  std::size_t bytes = 0;
  // Tells write_page whether to write the empty-table row without walking the incidents again.
  bool any = false;
};

void count_incident(PageCounts& counts, const Incident& inc) {
  LevelCounts& c = counts.rooms[inc.roomId];
  // Each incident bumps exactly one of the two counters, chosen by its level.
  ++(is_danger(inc) ? c.danger : c.other);
  // A fixed allowance per row plus the variable texts, used only to reserve the page once; an
  // undercount just lets the string grow.
  counts.bytes += 260 + inc.roomName.size() + inc.text.size() +
                  (inc.closeReason ? inc.closeReason->size() : 0) + (inc.ackBy ? inc.ackBy->size() : 0);
  counts.any = true;
}

// The page; `each_incident(row)` calls row(incident) for every incident,
// oldest first.
template <class EachIncident>
std::string write_page(const ReportData& data, const PageCounts& counts, ReportTime now,
                       EachIncident&& each_incident) {
  const records::Config& config = data.config;
  std::string out;
  // All terms are estimates for one reservation up front, not limits on what is written.
  out.reserve(8192 + config.rooms.size() * 600 + data.audit.size() * 200 + counts.bytes);
  out += kPageHead;
  // The event name appears twice: in the title and in the heading.
  append_html_escaped(out, config.event.name);
  out += kPageStyle;
  append_html_escaped(out, config.event.name);
  out += "<span class=\"badge\">";
  // Demo mode gets one badge text; every other mode gets the other.
  out += config.mode == records::Mode::Demo ? "DEMONSTRA\xC3\x87\xC3\x83O \xE2\x80\x94 dados simulados"
                                            : "LEITURA REAL \xE2\x80\x94 somente leitura";
  out += "</span></h1>\n<div class=\"meta\">Gerado em ";
  // now is formatted into the stored form and read back through the same path as stored
  // timestamps, so both look alike.
  append_timestamp(out, base::format_stored_timestamp(now));
  out += " \xC2\xB7 Monitor iniciado em ";
  append_timestamp(out, data.startedAt);
  out += " \xC2\xB7 ";
  base::append_integer(out, config.rooms.size());
  out += " sala(s) \xC2\xB7 Gerador: TARVO Vondra Monitor ";
  out += kReportVersion;

  out += kSummaryTable;
  // Rows follow the configuration's room order; runtimes, stats and counts are looked up by id,
  // and a missing one becomes null or zero counts.
  for (const records::Room& room : config.rooms) {
    const auto rt = data.runtimes.find(room.id);
    const auto c = counts.rooms.find(room.id);
    append_summary_row(out, room, find_room_stats(data.stats, room.id),
                       rt == data.runtimes.end() ? nullptr : &rt->second,
                       c == counts.rooms.end() ? LevelCounts{} : c->second);
  }

  out += kIncidentTable;
  // With no incidents counted, the table gets a single full-width row instead.
  if (!counts.any) out += kNoIncidentRow;
  each_incident([&](const Incident& inc) { append_incident_row(out, inc, now); });

  out += kAuditTable;
  // Audit rows keep the order they were gathered in, newest first, already capped by the query.
  for (const AuditEntry& a : data.audit) append_audit_row(out, a);

  out += kPageEnd;
  return out;
}

}  // namespace

std::string write_html_report(const ReportData& data, ReportTime now) {
  PageCounts counts;
  // The count runs before writing because the summary, which comes first on the page, needs the
  // per-room numbers.
  for (const Incident& inc : data.incidents) count_incident(counts, inc);
  return write_page(data, counts, now, [&](const auto& row) {
    // Oldest first: the list comes newest first.
    for (auto it = data.incidents.rbegin(); it != data.incidents.rend(); ++it) row(*it);
  });
}

std::string build_html_report(CentralState& state, ReportTime now) {
  // The incidents are walked twice from the database, a page at a time (the
  // summary's counts, then the rows), rather than held in memory.
  const ReportData data = gather_report_data(state, kHtmlReportAuditLimit);
  // Mode and window are computed once and passed to both walks, so both ask for the same
  // incidents.
  const std::string mode(data.config.mode.word());
  const ReportWindow window = window_of_report(state, mode);
  PageCounts counts;
  // First walk: only counts and byte sizes are kept, not the incidents.
  for_each_report_incident(state, mode, window, [&](const Incident& inc) { count_incident(counts, inc); });
  return write_page(data, counts, now,
                    [&](const auto& row) { for_each_report_incident(state, mode, window, row); });
}

}  // namespace tvm::hub
