#pragma once
// The stored timestamp ("2025-05-10T14:03:07.042-03:00": local time with
// milliseconds and the UTC offset) used by the database, the records and the
// snapshot, and the two tests of operating windows. Everything here is the
// machine's local wall-clock time as the C library's time zone sees it.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tvm::base {

using SystemMillis = std::chrono::sys_time<std::chrono::milliseconds>;
using LocalMillis = std::chrono::local_time<std::chrono::milliseconds>;
using LocalMinutes = std::chrono::local_time<std::chrono::minutes>;

// A stored timestamp read back: the instant and the offset it was written with.
struct StoredInstant {
  SystemMillis instant;
  int offset_minutes = 0;  // east of UTC; -180 for -03:00
  bool operator==(const StoredInstant&) const = default;
};

// "%Y-%m-%dT%H:%M:%S%.3f%:z" of the present local time.
std::string local_timestamp_now();

// The stored form of an instant in the local zone; the fraction is truncated
// to milliseconds.
std::string format_stored_timestamp(std::chrono::system_clock::time_point when);

// "%Y-%m-%d %H:%M:%S%.3f" of an instant in the local zone (log lines).
std::string format_log_time(std::chrono::system_clock::time_point when);

// Reads the stored form; the point and the fraction may be absent. None for
// any other text.
std::optional<StoredInstant> parse_stored_timestamp(std::string_view text);

// RFC 3339 date-time: date, "T", "t" or a blank, time with an optional
// fraction, then "Z", "z" or "±hh:mm". The fraction is kept to the
// millisecond, as stored timestamps are. None for any other text.
std::optional<StoredInstant> parse_rfc3339_timestamp(std::string_view text);

// A timestamp as the reports read it: the stored form first, then RFC 3339.
std::optional<StoredInstant> parse_report_timestamp(std::string_view text);

// Reads exactly "%Y-%m-%dT%H:%M" (an HTML date-and-time input): a local
// date-time without zone. Seconds or anything after the minutes give none.
std::optional<LocalMinutes> parse_local_minute_time(std::string_view text);

// "H:M" as minutes since midnight, after trimming blanks. Each part is an
// unsigned decimal with an optional "+"; no range check, so 25:00 is 1500.
std::optional<std::uint32_t> parse_hh_mm(std::string_view text);

// The local time now, as a wall-clock date-time with milliseconds.
LocalMillis local_now();

// Whether the present local time of day lies in [start, end); a start after
// the end crosses midnight. True when either bound is missing or unreadable.
bool in_daily_window(std::string_view start, std::string_view end);
bool in_daily_window(std::string_view start, std::string_view end, std::uint32_t now_minutes);

// Whether the present local date-time lies in [start, end) of the event's
// schedule; an empty or unreadable bound is no bound.
bool in_event_window(std::string_view start, std::string_view end);
bool in_event_window(std::string_view start, std::string_view end, LocalMillis now);

}  // namespace tvm::base
