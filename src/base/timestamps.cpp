/*
 * Writes instants as local wall-clock texts and reads them back. to_local splits a time point into
 * the C library's local calendar fields plus milliseconds, and format_date_time prints them; the
 * stored form appends the zone offset. The parsers step a FieldScanner through fixed-width fields,
 * sharing scan_date_hour_minute for date, hour and minute, check the calendar, and turn wall time
 * minus offset into a system instant. The window tests compare the current local time, in minutes
 * or milliseconds, with bounds parsed the same way.
 */
#include "base/timestamps.h"

#include "base/field_scanner.h"

#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace tvm::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

struct LocalParts {
  std::tm tm{};
  int millis = 0;
};

// libstdc++ 12 has no time zone database, so the zone comes from the C
// library (TZ, /etc/localtime) through localtime_r.
LocalParts to_local(system_clock::time_point when) {
  // Flooring keeps the milliseconds within 0..999 even before the epoch: 1 ms before it becomes
  // second -1 plus 999 ms.
  const auto ms = std::chrono::floor<milliseconds>(when);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  const std::time_t t = system_clock::to_time_t(secs);
  LocalParts parts;
  // localtime_r fails only for years beyond int; such a clock is a broken
  // machine, and the zeroed tm still gives a well-formed text.
  (void)localtime_r(&t, &parts.tm);
  parts.millis = static_cast<int>((ms - secs).count());
  return parts;
}

std::string format_date_time(const LocalParts& p, char separator) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d.%03d", p.tm.tm_year + 1900,
                              p.tm.tm_mon + 1, p.tm.tm_mday, separator, p.tm.tm_hour, p.tm.tm_min,
                              p.tm.tm_sec, p.millis);
  // A failed snprintf yields an empty text rather than a negative length.
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

using Scanner = FieldScanner;

struct DateTimeFields {
  std::chrono::local_days day;
  int hour = 0;
  int minute = 0;
};

// "%Y-%m-%dT%H:%M" at the scanner's position, with the calendar checked.
std::optional<DateTimeFields> scan_date_hour_minute(Scanner& sc) {
  int y, mo, d, h, mi;
  if (!(sc.digits(4, y) && sc.literal('-') && sc.digits(2, mo) && sc.literal('-') && sc.digits(2, d) &&
        sc.literal('T') && sc.digits(2, h) && sc.literal(':') && sc.digits(2, mi))) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // ymd.ok() refuses days the month lacks, such as 30 February or 29 February of a common year.
  if (!ymd.ok() || h > 23 || mi > 59) return std::nullopt;
  return DateTimeFields{std::chrono::local_days{ymd}, h, mi};
}

}  // namespace

std::string format_stored_timestamp(system_clock::time_point when) {
  const LocalParts p = to_local(when);
  std::string out = format_date_time(p, 'T');
  // tm_gmtoff counts seconds east of UTC: -10800 becomes -180 minutes, written "-03:00".
  long offset = p.tm.tm_gmtoff / 60;
  out += offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", (offset / 60) % 100, offset % 60);
  out += buf;
  return out;
}

std::string format_log_time(system_clock::time_point when) {
  return format_date_time(to_local(when), ' ');
}

std::string local_timestamp_now() {
  return format_stored_timestamp(system_clock::now());
}

std::optional<StoredInstant> parse_stored_timestamp(std::string_view text) {
  Scanner sc(text);
  const auto dt = scan_date_hour_minute(sc);
  int sec;
  // Seconds run 00 to 59; 60 is refused.
  if (!dt || !sc.literal(':') || !sc.digits(2, sec) || sec > 59) return std::nullopt;

  int millis = 0;
  if (sc.literal('.')) {
    // Any number of digits (at least one); digits past the millisecond are
    // dropped, as the writer drops them.
    if (!sc.at_digit()) return std::nullopt;
    // Each digit weighs a tenth of the one before: ".5" gives 500 and ".042" gives 42; weight
    // reaches 0 at the fourth digit, which is how later digits drop out.
    int weight = 100;
    int digit = 0;
    while (sc.at_digit()) {
      (void)sc.digits(1, digit);
      millis += digit * weight;
      weight /= 10;
    }
  }

  // Only a numeric offset is accepted here; 'Z' is left to the RFC 3339 reader.
  int sign;
  if (sc.literal('+')) {
    sign = 1;
  } else if (sc.literal('-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  int oh, om;
  if (!(sc.digits(2, oh) && sc.literal(':') && sc.digits(2, om) && sc.done()) || oh > 23 || om > 59) {
    return std::nullopt;
  }
  const int offset = sign * (oh * 60 + om);

  const auto local = dt->day.time_since_epoch() + std::chrono::hours{dt->hour} +
                     std::chrono::minutes{dt->minute} + std::chrono::seconds{sec} + milliseconds{millis};
  // Wall time minus offset gives the instant: 12:00 at -03:00 has offset -180, so 180 minutes are
  // added and the instant is 15:00 UTC.
  return StoredInstant{SystemMillis{local - std::chrono::minutes{offset}}, offset};
}

std::optional<LocalMinutes> parse_local_minute_time(std::string_view text) {
  Scanner sc(text);
  const auto dt = scan_date_hour_minute(sc);
  // The whole text must be date, hour and minute; seconds or an offset after them make it
  // unreadable.
  if (!dt || !sc.done()) return std::nullopt;
  return LocalMinutes{dt->day} + std::chrono::hours{dt->hour} + std::chrono::minutes{dt->minute};
}

std::optional<std::uint32_t> parse_hh_mm(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  const auto colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Neither part is range-checked, so "25:99" reads as 25 * 60 + 99 = 1599.
  const auto hours = parse_unsigned_decimal<std::uint32_t>(t.substr(0, colon));
  const auto minutes = parse_unsigned_decimal<std::uint32_t>(t.substr(colon + 1));
  if (!hours || !minutes) return std::nullopt;
  // Unsigned arithmetic: wraps modulo 2^32 for absurd inputs instead of
  // failing, the same value the reader always produced.
  return *hours * 60u + *minutes;
}

LocalMillis local_now() {
  const LocalParts p = to_local(system_clock::now());
  const std::chrono::year_month_day ymd{std::chrono::year{p.tm.tm_year + 1900},
                                        std::chrono::month{static_cast<unsigned>(p.tm.tm_mon + 1)},
                                        std::chrono::day{static_cast<unsigned>(p.tm.tm_mday)}};
  // A leap second (tm_sec 60) lands on the next second's first instant.
  return LocalMillis{std::chrono::local_days{ymd}} + std::chrono::hours{p.tm.tm_hour} +
         std::chrono::minutes{p.tm.tm_min} + std::chrono::seconds{p.tm.tm_sec} + milliseconds{p.millis};
}

bool in_daily_window(std::string_view start, std::string_view end, std::uint32_t now_minutes) {
  const auto s = parse_hh_mm(start);
  const auto e = parse_hh_mm(end);
  // A bound that does not read leaves the window always open.
  if (!s || !e) return true;
  // A start after the end wraps past midnight: 22:00-06:00 holds 00:30 since 30 < 360; equal
  // bounds hold no minute at all.
  if (*s > *e) return now_minutes >= *s || now_minutes < *e;
  return now_minutes >= *s && now_minutes < *e;
}

bool in_daily_window(std::string_view start, std::string_view end) {
  const LocalParts p = to_local(system_clock::now());
  // Minutes since local midnight, 0 to 1439.
  return in_daily_window(start, end, static_cast<std::uint32_t>(p.tm.tm_hour * 60 + p.tm.tm_min));
}

bool in_event_window(std::string_view start, std::string_view end, LocalMillis now) {
  // A bound that is absent or does not read is ignored; the start is inclusive and the end
  // exclusive.
  if (const auto s = parse_local_minute_time(trim_unicode(start)); s && now < *s) return false;
  if (const auto e = parse_local_minute_time(trim_unicode(end)); e && !(now < *e)) return false;
  return true;
}

bool in_event_window(std::string_view start, std::string_view end) {
  return in_event_window(start, end, local_now());
}

std::optional<StoredInstant> parse_rfc3339_timestamp(std::string_view text) {
  FieldScanner c(text);
  int y, mo, d, h, mi, s;
  char sep;
  // Unlike the stored form, the date and time may be separated by 'T', 't' or a space.
  if (!(c.digits(4, y) && c.literal('-') && c.digits(2, mo) && c.literal('-') && c.digits(2, d) &&
        c.any_of("Tt ", sep) && c.digits(2, h) && c.literal(':') && c.digits(2, mi) && c.literal(':') &&
        c.digits(2, s))) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;

  int millis = 0;
  if (c.literal('.')) {
    if (!c.at_digit()) return std::nullopt;
    int weight = 100;
    int digit;
    while (c.at_digit()) {
      (void)c.digits(1, digit);
      millis += digit * weight;
      weight /= 10;
    }
  }

  int offset = 0;
  char sign;
  if (c.any_of("Zz", sign)) {
    offset = 0;
  } else if (c.any_of("+-", sign)) {
    int oh, om;
    if (!(c.digits(2, oh) && c.literal(':') && c.digits(2, om)) || oh > 23 || om > 59) return std::nullopt;
    offset = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (!c.done()) return std::nullopt;

  const auto wall = std::chrono::sys_days{ymd}.time_since_epoch() + std::chrono::hours{h} +
                    std::chrono::minutes{mi} + std::chrono::seconds{s} + std::chrono::milliseconds{millis};
  return StoredInstant{SystemMillis{wall - std::chrono::minutes{offset}}, offset};
}

std::optional<StoredInstant> parse_report_timestamp(std::string_view text) {
  // The stored form is tried first; a text ending in 'Z' or using a space separator fails it and
  // is read as RFC 3339.
  if (auto stored = parse_stored_timestamp(text)) return stored;
  return parse_rfc3339_timestamp(text);
}

}  // namespace tvm::base
