#pragma once
// The client side of OBS's WebSocket protocol (version 5), reduced to what the
// monitor asks of an OBS instance: open and identify one connection (with the
// challenge/salt authentication when OBS asks for it), subscribe to the input
// volume meters only, make requests one at a time, and keep the latest two
// audio peaks that OBS pushes.
//
// An ObsClient is one open, identified connection. A reader task beside it
// takes every incoming message: replies go to the request waiting for them,
// meter events are folded into two numbers at once. The client and its reader
// share three cells (the waiting requests, the meters and the alive flag);
// dropping the client cancels the reader and drops the connection without a
// close frame, and the cells live on until the reader has ended.
//
// Every failure is a value carrying the operator's text; nothing is logged
// here.

#include "base/result.h"
#include "net/websocket.h"
#include "records/json/document.h"
#include "runtime/task.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tvm::sources {

// The latest audio levels, linear (0 silence, 1 full scale).
struct ObsMeters {
  double left = 0.0;   // highest first-channel peak of the latest meter event
  double right = 0.0;  // highest second-channel peak (a mono input counts here too)
  std::optional<std::chrono::steady_clock::time_point> updatedAt;  // none until the first event

  bool operator==(const ObsMeters&) const = default;
};

// Every wait of the client; tests shorten them.
struct ObsTimings {
  std::chrono::milliseconds connect{4'000};    // the whole WebSocket opening
  std::chrono::milliseconds handshake{4'000};  // each of Hello and Identified (restarted by a ping)
  std::chrono::milliseconds reply{2'500};      // each request's reply, from the end of its send
};

namespace detail {

// What the client shares with its reader task (obs_client.cpp).
struct ObsShared;

}  // namespace detail

class ObsClient {
 public:
  ObsClient(ObsClient&&) noexcept = default;
  ObsClient& operator=(ObsClient&& other) noexcept;
  ObsClient(const ObsClient&) = delete;
  ObsClient& operator=(const ObsClient&) = delete;
  // Cancels the reader task, then drops the connection (no close frame).
  ~ObsClient();

  // True from identification until the reader ended or a send failed.
  bool alive() const;
  // A copy of the latest levels, taken under their lock.
  ObsMeters meters() const;
  const std::string& obsVersion() const { return obsVersion_; }
  const std::string& obsWebSocketVersion() const { return obsWebSocketVersion_; }
  // Requests made so far ("kpw{n}" is the id of the n-th).
  std::uint64_t requestCounter() const { return requestCounter_; }

 private:
  friend boost::asio::awaitable<Result<ObsClient>> connect_obs(std::string, std::uint16_t, bool, std::string,
                                                               ObsTimings);
  friend boost::asio::awaitable<Result<records::json::Document>> send_obs_request(ObsClient&, std::string,
                                                                                  records::json::Document);
  ObsClient() = default;
  void drop() noexcept;

  net::WsConnection sink_;
  std::shared_ptr<detail::ObsShared> shared_;
  runtime::TaskHandle<void> reader_;
  std::uint64_t requestCounter_ = 0;
  std::string obsWebSocketVersion_;
  std::string obsVersion_;
  ObsTimings timings_;
};

// Base64(SHA-256(Base64(SHA-256(password + salt)) + challenge)): the string an
// Identify carries, 44 characters.
std::string obs_auth_response(std::string_view password, std::string_view salt, std::string_view challenge);

// Opens and identifies a connection to the OBS at `host` as the operator typed
// it (a scheme or a port written there wins over `secure` and `port`), then
// asks "GetVersion" (its failure only leaves obsVersion empty).
boost::asio::awaitable<Result<ObsClient>> connect_obs(std::string host, std::uint16_t port, bool secure,
                                                      std::string password, ObsTimings timings);

// With the default timings (an overload: g++ 12 destroys a coroutine's
// defaulted class argument twice).
inline boost::asio::awaitable<Result<ObsClient>> connect_obs(std::string host, std::uint16_t port,
                                                             bool secure, std::string password) {
  return connect_obs(std::move(host), port, secure, std::move(password), ObsTimings());
}

// One request; the client's requests are made one at a time. A null
// `request_data` sends no "requestData". Gives the reply's "responseData"
// (null when it has none).
boost::asio::awaitable<Result<records::json::Document>> send_obs_request(
    ObsClient& client, std::string request_type, records::json::Document request_data);

// The next message of the opening exchange as a parsed value; pings and pongs
// restart the wait.
boost::asio::awaitable<Result<records::json::Document>> read_obs_handshake_message(
    net::WsLink& link, std::chrono::steady_clock::duration timeout);

// The reader task of one client: runs until the connection ends.
boost::asio::awaitable<void> run_obs_reader(net::WsLink link, std::shared_ptr<detail::ObsShared> shared);

// The two peaks of one "InputVolumeMeters" event's data ("d"."eventData").
std::pair<double, double> fold_obs_meters(const records::json::Document& event_data);

}  // namespace tvm::sources
