/*
 * Tests the stored timestamp form (local date and time with a millisecond fraction and a numeric
 * UTC offset), the minute-precision local form used for event bounds, daily HH:MM windows and RFC
 * 3339 report times. Tests whose outcome depends on the process's local zone pin it with
 * ZoneGuard, which sets TZ and calls tzset so the C library reads it again, then puts the earlier
 * setting back when it goes out of scope. at_utc builds expected instants from UTC calendar
 * fields, so each case spells out the zone conversion. Tests that read the real clock allow a
 * 60-second gap.
 */
#include "base/timestamps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace tvm::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Pins the C library's zone for one test and restores the previous one.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // The earlier value is copied into a string before setenv runs, since the text getenv points
    // to may be replaced by a later setenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    // With no earlier value the variable is removed rather than set to some text, so the process
    // returns to its unset state; tzset then makes later conversions use the restored zone.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Copying is disabled so each saved value is restored by exactly one guard.
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  // Empty when TZ was absent as the guard was made.
  std::optional<std::string> old_;
};

// Whether text has the shape, 'd' standing for one digit.
bool fits_shape(std::string_view text, std::string_view shape) {
  // A length mismatch fails first, so the loop never indexes past either view; "2025-5" does not
  // fit "dddd-dd".
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// sys_days from the date is midnight UTC, with the other fields added on. For example,
// at_utc(2025, 5, 10, 17, 3, 7, 42) is 17:03:07.042 UTC, which a -03:00 zone writes as
// 14:03:07.042.
constexpr SystemMillis at_utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return SystemMillis{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} +
         milliseconds{ms};
}

TEST(StoredTimestamp, NowHasOffsetAndThreeDigits) {
  const ZoneGuard zone("America/Sao_Paulo");
  const std::string now = local_timestamp_now();
  EXPECT_TRUE(fits_shape(now, "dddd-dd-ddTdd:dd:dd.ddd-03:00")) << now;
  const auto back = parse_stored_timestamp(now);
  ASSERT_TRUE(back.has_value());
  // The offset is kept in minutes: -03:00 is -3 * 60 = -180.
  EXPECT_EQ(back->offset_minutes, -180);
  // The written value only has millisecond precision, so the clock is cast to milliseconds before
  // the comparison.
  EXPECT_LE(abs(back->instant - time_point_cast<milliseconds>(system_clock::now())), 60s);
}

TEST(StoredTimestamp, FormatsInTheLocalZone) {
  struct Case {
    const char* zone;
    SystemMillis when;
    std::string expected;
  };
  // St John's at -03:30 moves the date back a day, Kolkata at +05:30 moves it into the next year,
  // and the 1969 case is 999 ms before the epoch, yet it still prints a plain .001 fraction.
  const Case cases[] = {
      {"America/Sao_Paulo", at_utc(2025, 5, 10, 17, 3, 7, 42), "2025-05-10T14:03:07.042-03:00"},
      {"UTC", at_utc(2025, 5, 10, 17, 3, 7, 42), "2025-05-10T17:03:07.042+00:00"},
      {"America/St_Johns", at_utc(2025, 1, 10, 3, 0, 0, 5), "2025-01-09T23:30:00.005-03:30"},
      {"Asia/Kolkata", at_utc(2024, 12, 31, 20, 0, 59, 999), "2025-01-01T01:30:59.999+05:30"},
      {"America/Sao_Paulo", at_utc(1969, 12, 31, 23, 59, 59, 1), "1969-12-31T20:59:59.001-03:00"},
  };
  for (const auto& c : cases) {
    // The guard lives inside the loop, so each case sets its own zone and has it restored before
    // the next case runs.
    const ZoneGuard zone(c.zone);
    EXPECT_EQ(format_stored_timestamp(c.when), c.expected) << c.zone;
    const auto back = parse_stored_timestamp(c.expected);
    ASSERT_TRUE(back.has_value()) << c.expected;
    // Reading the written text back must give the same instant, which shows the written offset is
    // enough to recover UTC.
    EXPECT_EQ(back->instant, c.when) << c.expected;
  }
}

TEST(StoredTimestamp, DropsTheFractionPastTheMillisecond) {
  const ZoneGuard zone("America/Sao_Paulo");
  // 42 ms plus 999 µs is 42.999 ms; the fraction is cut, not rounded, so it stays .042 rather than
  // .043.
  const auto when = system_clock::time_point{at_utc(2025, 5, 10, 17, 3, 7, 42)} + 999us;
  EXPECT_EQ(format_stored_timestamp(when), "2025-05-10T14:03:07.042-03:00");
  // The log form swaps the 'T' for a space and leaves the offset out.
  EXPECT_EQ(format_log_time(when), "2025-05-10 14:03:07.042");
}

TEST(StoredTimestamp, RoundTripsToTheMillisecond) {
  const ZoneGuard zone("America/Sao_Paulo");
  // The leap-day instant, 02:59:59.999 UTC, is 23:59:59.999 on 28 February at -03:00, so the round
  // trip also crosses a date boundary.
  for (const auto when : {at_utc(2025, 5, 10, 17, 3, 7, 0), at_utc(2024, 2, 29, 2, 59, 59, 999),
                          at_utc(2018, 11, 4, 2, 30, 0, 500) /* DST began in Brazil that night */}) {
    const auto back = parse_stored_timestamp(format_stored_timestamp(system_clock::time_point{when}));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->instant, when);
  }
}

TEST(StoredTimestamp, ParseCases) {
  struct Case {
    std::string_view in;
    std::optional<StoredInstant> expected;
  };
  // The fraction is optional and may have any number of digits, cut to milliseconds: .5 gives 500
  // and .123456789 gives 123. The offset must be written with a colon, so +01:30 is 90 minutes and
  // 14:03:07 local is 12:33:07 UTC. Refused: an empty fraction, no offset, 'Z', -0300, a space
  // separator, 30 February, hour 24 and a trailing blank.
  const Case cases[] = {
      {"2025-05-10T14:03:07.042-03:00", StoredInstant{at_utc(2025, 5, 10, 17, 3, 7, 42), -180}},
      {"2025-05-10T14:03:07-03:00", StoredInstant{at_utc(2025, 5, 10, 17, 3, 7, 0), -180}},
      {"2025-05-10T14:03:07.5+00:00", StoredInstant{at_utc(2025, 5, 10, 14, 3, 7, 500), 0}},
      {"2025-05-10T14:03:07.123456789+01:30", StoredInstant{at_utc(2025, 5, 10, 12, 33, 7, 123), 90}},
      {"2025-05-10T14:03:07.-03:00", std::nullopt},
      {"2025-05-10T14:03:07.042", std::nullopt},
      {"2025-05-10T14:03:07.042Z", std::nullopt},
      {"2025-05-10T14:03:07.042-0300", std::nullopt},
      {"2025-05-10 14:03:07.042-03:00", std::nullopt},
      {"2025-02-30T14:03:07.042-03:00", std::nullopt},
      {"2025-05-10T24:00:00.000-03:00", std::nullopt},
      {"2025-05-10T14:03:07.042-03:00 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stored_timestamp(c.in), c.expected) << c.in;
}

TEST(LocalMinuteTime, OnlyTheExactForm) {
  // The result is a local time with no zone applied, so it is built from local_days and not from
  // sys_days.
  const LocalMinutes expected = local_days{2025y / 5 / 10} + 8h + 30min;
  EXPECT_EQ(parse_local_minute_time("2025-05-10T08:30"), expected);
  for (const std::string_view bad : {"2025-05-10T08:30:00", "2025-05-10T08:30Z", "2025-05-10 08:30",
                                     "2025-5-10T08:30", "2025-05-32T08:30", " 2025-05-10T08:30", ""}) {
    EXPECT_EQ(parse_local_minute_time(bad), std::nullopt) << bad;
  }
}

TEST(ParseHhMm, Cases) {
  struct Case {
    std::string_view in;
    std::optional<std::uint32_t> expected;
  };
  // The result is hours * 60 + minutes. The text is trimmed, including U+00A0, and each field may
  // carry a '+'. Neither field is range-checked: 08:60 is 540, 08:75 is 8 * 60 + 75 = 555 and
  // 25:00 is 1500. An hour too large for 32 bits, a sign with no digits, a missing field and a
  // third field are refused.
  const Case cases[] = {
      {" 8:05 ", 485},      {"+8:+5", 485}, {"08:60", 540}, {"25:00", 1500}, {"08:75", 555},
      {"\u00A008:30", 510}, {"8", {}},      {"8:", {}},     {":30", {}},     {"08:30:00", {}},
      {"-1:00", {}},        {"", {}},       {"8h", {}},     {"+:30", {}},    {"4294967296:0", {}},
      {"71582789:0", 44},  // 71582789 * 60 wraps modulo 2^32
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hh_mm(c.in), c.expected) << c.in;
}

TEST(DailyWindow, Cases) {
  struct Case {
    std::string_view start, end;
    std::uint32_t now;
    bool expected;
  };
  // now is minutes after midnight.
  constexpr auto hm = [](std::uint32_t h, std::uint32_t m) { return h * 60 + m; };
  // A window includes its start minute and excludes its end minute; a start later than the end
  // wraps past midnight, so 22:00-06:00 holds at 23:30 and at 05:59. Equal bounds never hold. As
  // these cases show, a bound that is empty or unreadable, such as "8h", makes the check hold
  // whatever the other bound says.
  const Case cases[] = {
      {"22:00", "06:00", hm(23, 30), true},
      {"22:00", "06:00", hm(5, 59), true},
      {"22:00", "06:00", hm(6, 0), false},
      {"22:00", "06:00", hm(21, 59), false},
      {"22:00", "06:00", hm(22, 0), true},
      {"08:00", "18:00", hm(8, 0), true},
      {"08:00", "18:00", hm(17, 59), true},
      {"08:00", "18:00", hm(18, 0), false},
      {"08:00", "18:00", hm(7, 59), false},
      {"08:00", "08:00", hm(8, 0), false},
      {"08:00", "08:00", hm(12, 0), false},
      {"08:00", "", hm(3, 0), true},
      {"", "", hm(3, 0), true},
      {"8h", "18:00", hm(20, 0), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_daily_window(c.start, c.end, c.now), c.expected) << c.start << "-" << c.end << " @" << c.now;
  }
}

TEST(DailyWindow, ClockVersionAgreesWithTheBoundsThatNeverOrAlwaysHold) {
  EXPECT_FALSE(in_daily_window("08:00", "08:00"));
  EXPECT_TRUE(in_daily_window("", "18:00"));
  // "24:00" reads as 1440 minutes, so the window from 00:00 takes in every minute of the day.
  EXPECT_TRUE(in_daily_window("00:00", "24:00"));
}

TEST(EventWindow, Cases) {
  const LocalMillis now = LocalMillis{local_days{2025y / 5 / 10}} + 14h + 3min + 7s + 42ms;
  const LocalMillis minute_start = LocalMillis{local_days{2025y / 5 / 10}} + 14h + 3min;
  struct Case {
    std::string_view start, end;
    LocalMillis now;
    bool expected;
  };
  // Event bounds are local times to the minute. The window starts at the first millisecond of its
  // start minute and ends just before its end minute. A bound that cannot be read, such as one
  // with seconds or "garbage", is ignored and the other bound still applies; bounds are trimmed
  // before they are read. Equal bounds never hold.
  const Case cases[] = {
      {"", "", now, true},
      {"2025-05-10T14:04", "", now, false},          // start a minute ahead
      {"2025-05-10T14:03", "", minute_start, true},  // start minute belongs to the window
      {"", "2025-05-10T14:02", now, false},
      {"", "2025-05-10T14:03", minute_start, false},  // end minute does not
      {"", "2025-05-10T14:03", minute_start - 1ms, true},
      {"2025-05-10T08:00:00", "", now - 10h, true},  // seconds make the start unreadable: ignored
      {" 2025-05-10T14:04 ", "", now, false},        // bounds are trimmed
      {"garbage", "2025-05-11T00:00", now, true},
      {"2025-05-10T00:00", "2025-05-10T00:00", now, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_event_window(c.start, c.end, c.now), c.expected) << c.start << " / " << c.end;
  }
}

TEST(EventWindow, ClockVersionUsesLocalTime) {
  const ZoneGuard zone("America/Sao_Paulo");
  EXPECT_TRUE(in_event_window("", ""));
  EXPECT_TRUE(in_event_window("2000-01-01T00:00", "2999-01-01T00:00"));
  EXPECT_FALSE(in_event_window("2999-01-01T00:00", ""));
  EXPECT_FALSE(in_event_window("", "2000-01-01T00:00"));
  // The local clock, not UTC: now in Sao Paulo is three hours behind.
  const auto utc_now = floor<milliseconds>(system_clock::now());
  // Sao Paulo's local clock is UTC minus three hours, so this is the expected reading of
  // local_now; the 60-second allowance covers the time between the two clock reads.
  const LocalMillis expected{utc_now.time_since_epoch() - 3h};
  EXPECT_LE(abs(local_now() - expected), 60s);
}

}  // namespace
}  // namespace tvm::base

namespace tvm::base {
namespace {

TEST(Rfc3339Timestamp, ReadsInstantAndOffset) {
  using std::chrono::sys_days;
  const auto at = [](int h, int mi, int s, int ms) {
    return SystemMillis{sys_days{std::chrono::year{2025} / 5 / 10}.time_since_epoch() +
                        std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s} +
                        std::chrono::milliseconds{ms}};
  };
  struct Case {
    const char* text;
    std::optional<StoredInstant> expected;
  };
  // 'Z' or a numeric offset is required; a lower-case 't' or a space may separate date and time.
  // The .0429 fraction is cut to 42 ms, and 18:30:05 at +02:30 is 16:00:05 UTC with offset 150.
  // Refused: no offset, an empty fraction, second 60, 29 February 2025 (not a leap year), offset
  // hour 24 and trailing text.
  const Case cases[] = {
      {"2025-05-10T16:00:05Z", StoredInstant{at(16, 0, 5, 0), 0}},
      {"2025-05-10t13:00:05.5-03:00", StoredInstant{at(16, 0, 5, 500), -180}},
      {"2025-05-10 18:30:05.0429+02:30", StoredInstant{at(16, 0, 5, 42), 150}},
      {"2025-05-10T16:00:05", std::nullopt},
      {"2025-05-10T16:00:05.Z", std::nullopt},
      {"2025-05-10T16:00:60Z", std::nullopt},
      {"2025-02-29T16:00:05Z", std::nullopt},
      {"2025-05-10T16:00:05+24:00", std::nullopt},
      {"2025-05-10T16:00:05Zx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_timestamp(c.text), c.expected) << c.text;
}

TEST(Rfc3339Timestamp, ReportsReadTheStoredFormFirst) {
  const std::string stored = "2025-05-10T14:03:07.042-03:00";
  // Text already in the stored form gives the same result that the stored-form parser gives.
  EXPECT_EQ(parse_report_timestamp(stored), parse_stored_timestamp(stored));
  // A 'Z' time falls through to the RFC 3339 reading with offset 0; 17:03:07.042Z is the same
  // instant as 14:03:07.042-03:00.
  EXPECT_EQ(parse_report_timestamp("2025-05-10T17:03:07.042Z"),
            (StoredInstant{parse_stored_timestamp(stored)->instant, 0}));
  // A day-first date is read by neither form.
  EXPECT_EQ(parse_report_timestamp("10/05/2025 14:03:07"), std::nullopt);
}

}  // namespace
}  // namespace tvm::base
