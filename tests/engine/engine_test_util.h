#pragma once
// Shared pieces of the engine tests: a clock moved by hand, a central state on
// a temporary history database, and a sink that keeps what it is given.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/alerts.h"
#include "engine/clock.h"
#include "hub/central_state.h"
#include "hub/history_test_util.h"
#include "net/http_client.h"

namespace tvm::engine::testing {

// Starts at 2025-05-10 14:00:00.000 local (-03:00) and moves only when told.
class FakeClock {
 public:
  void set(std::chrono::milliseconds since_start) { offset_ = since_start; }
  void set_seconds(double s) { offset_ = std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000)); }

  // The stored timestamp `s` seconds after the start (under one hour).
  static std::string text_at(std::chrono::milliseconds t) {
    const auto ms = t.count();
    return fmt::format("2025-05-10T14:{:02}:{:02}.{:03}-03:00", ms / 60000, ms / 1000 % 60, ms % 1000);
  }

  EvalClock clock() {
    return EvalClock{[this] { return start_ + offset_; }, [this] { return text_at(offset_); },
                     [this] {
                       using namespace std::chrono;
                       return local_days{year{2025} / May / 10} + hours{14} + offset_;
                     }};
  }

 private:
  records::MonotonicInstant start_{std::chrono::hours(1000)};
  std::chrono::milliseconds offset_{0};
};

// GET /mock?{name}={value}: switches a vMix simulator through its control route.
inline net::HttpRequest simulator_control(std::uint16_t http_port, std::string name, std::string value) {
  net::HttpRequest request;
  request.url.host = "127.0.0.1";
  request.url.port = http_port;
  request.url.path = "/mock";
  request.url.query = {{std::move(name), std::move(value)}};
  request.timeout = std::chrono::seconds(3);
  return request;
}

// The control route's answer: 200, else what went wrong.
inline ::testing::AssertionResult switched(const net::HttpOutcome& outcome) {
  if (const auto* error = std::get_if<net::HttpError>(&outcome))
    return ::testing::AssertionFailure() << error->text;
  const int status = std::get<net::HttpResponse>(outcome).status;
  if (status != 200) return ::testing::AssertionFailure() << "HTTP " << status;
  return ::testing::AssertionSuccess();
}

class CollectingSink : public AlertSink {
 public:
  void queue(QueuedAlert alert) override { queued.push_back(std::move(alert)); }
  std::vector<QueuedAlert> queued;
};

// A central state whose history lives in a temporary folder.
class StateFixture {
 public:
  StateFixture() {
    state.history.attach(hub::testing::open_with_schema(dir.path() / hub::kHistoryDbFileName));
  }

  // Reads the database outside the service: the test's thread is the only one.
  std::int64_t sql_int(std::string_view sql) {
    return state.history.with_db([&](hub::HistoryDb& db) { return hub::testing::query_int(db, sql); });
  }
  std::string sql_text(std::string_view sql) {
    return state.history.with_db([&](hub::HistoryDb& db) { return hub::testing::query_text(db, sql); });
  }

  hub::testing::TempDir dir;
  hub::CentralState state;
};

}  // namespace tvm::engine::testing
