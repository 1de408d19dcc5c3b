#pragma once
// A scripted OBS on our WebSocket server for the OBS client and reader tests:
// the test writes the server's side message by message, for what the
// simulator never does (odd handshakes, closes, late or refused replies).

#include "base/result.h"
#include "net/websocket_fixture.h"
#include "records/json/document.h"
#include "runtime/runtime_test_util.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvm::sources::testing {

namespace asio = boost::asio;

// A reply as the tests compare it: the document written out, or "error: " and the text.
inline std::string show_reply(const Result<records::json::Document>& r) {
  return r.ok() ? records::json::write_document(*r) : "error: " + r.error();
}
using records::json::Document;

inline asio::awaitable<void> send_json(net::WsLink& link, const Document& message) {
  (void)co_await link.send_text(records::json::write_document(message));
}

// The next data message's text (pings and pongs skipped); nothing once the
// connection ended.
inline asio::awaitable<std::optional<std::string>> next_text(net::WsLink& link) {
  for (;;) {
    net::WsEvent event = co_await link.read();
    if (auto* m = std::get_if<net::WsMessage>(&event)) co_return std::move(m->data);
    if (!std::holds_alternative<net::WsControl>(event)) co_return std::nullopt;
  }
}

inline Document parse(const std::string& text) {
  auto parsed = records::json::parse_document(text);
  return parsed.ok() ? *parsed : Document();
}

// The next data message parsed (null when it is not JSON or none came).
inline asio::awaitable<Document> next_json(net::WsLink& link) {
  std::optional<std::string> text = co_await next_text(link);
  co_return text ? parse(*text) : Document();
}

inline Document hello_message(bool with_auth, const std::string& ws_version = "5.5.4") {
  Document d = {{"obsWebSocketVersion", ws_version}, {"rpcVersion", 1}};
  if (with_auth) d["authentication"] = {{"challenge", "desafio"}, {"salt", "sal"}};
  return {{"op", 0}, {"d", std::move(d)}};
}

inline Document identified_message() {
  return {{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}};
}

// A RequestResponse to `request` (the parsed Request message).
inline Document reply_to(const Document& request, bool result, Document response = Document(),
                         std::optional<std::string> comment = std::nullopt) {
  Document status = {{"result", result}, {"code", result ? 100 : 204}};
  if (comment) status["comment"] = *comment;
  Document d = {{"requestType", request["d"]["requestType"]},
                {"requestId", request["d"]["requestId"]},
                {"requestStatus", std::move(status)}};
  if (!response.is_null()) d["responseData"] = std::move(response);
  return {{"op", 7}, {"d", std::move(d)}};
}

inline Document meters_event(Document inputs) {
  return {{"op", 5},
          {"d",
           {{"eventType", "InputVolumeMeters"},
            {"eventIntent", 65536},
            {"eventData", {{"inputs", std::move(inputs)}}}}}};
}

// What a scripted server saw of its client.
struct Seen {
  std::string identify;               // the Identify text
  std::vector<std::string> requests;  // every later message, in order
};

// The answer to one request (its parsed message): a whole message to send,
// or null for none.
using Responder = std::function<Document(const Document& request)>;

// Hello, Identify, Identified, then each request answered by `respond` until
// the connection ends.
inline asio::awaitable<void> serve_identified(net::WsLink link, Seen& seen, Responder respond,
                                              bool with_auth = false) {
  co_await send_json(link, hello_message(with_auth));
  std::optional<std::string> identify = co_await next_text(link);
  if (!identify) co_return;
  seen.identify = *identify;
  co_await send_json(link, identified_message());
  for (;;) {
    std::optional<std::string> text = co_await next_text(link);
    if (!text) co_return;
    seen.requests.push_back(*text);
    const Document answer = respond(parse(*text));
    if (!answer.is_null()) co_await send_json(link, answer);
  }
}

// A test against a scripted OBS. Every accepted connection stays open until
// the test ends or drops it, and a server's side runs beside the client's.
class ScriptedObsTest : public net::testing::WebSocketTest {
 protected:
  void TearDown() override {
    drop_all();
    WebSocketTest::TearDown();
  }

 public:  // for the scripted servers written inside the tests
  asio::awaitable<net::WsLink> accept() {
    net::testing::ServerSide side = co_await next_accepted();
    keeps_.push_back(std::move(side.keep));
    co_return side.link;
  }

  // Ends the server's session of the latest connection: the connection is
  // dropped without a close frame.
  void drop_latest() { keeps_.pop_back(); }
  // The same for every connection accepted so far.
  void drop_all() { keeps_.clear(); }

  // The server's side and the client's side side by side, bounded.
  template <class T>
  T run_both(asio::awaitable<void> server, asio::awaitable<T> client) {
    return run(runtime::testing::within(both(std::move(server), std::move(client))));
  }

  template <class T>
  static asio::awaitable<T> both(asio::awaitable<void> server, asio::awaitable<T> client) {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (std::move(server) && std::move(client));
  }

 private:
  std::vector<runtime::OneShot<bool>::Sender> keeps_;
};

}  // namespace tvm::sources::testing
