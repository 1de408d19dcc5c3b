// The state on request and as a stream of server-sent events: the first
// event at once, the published texts in order, keep-alives after silence,
// the end of a stream whose client stopped reading, and the lag rule of the
// feed the streams read.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "net/connection_limit.h"
#include "runtime/runtime_test_util.h"
#include "server/state_feed.h"
#include "web_test_util.h"

namespace tvm::server {
namespace {

using namespace std::chrono_literals;
using testing::WebTest;

std::string event(std::string_view text) {
  return "event: state\ndata: " + std::string(text) + "\n\n";
}

void publish(hub::CentralState& state, std::string text) {
  state.feed.publish(std::make_shared<const std::string>(std::move(text)));
}

// Opens a stream and reads its head.
std::unique_ptr<net::testing::RawClient> open_stream(std::uint16_t port) {
  auto client = std::make_unique<net::testing::RawClient>(port);
  EXPECT_TRUE(client->send(testing::request_text("GET", "/api/stream")));
  const auto head = client->read_response(/*head_only=*/true);
  EXPECT_TRUE(head);
  if (!head) return client;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header("Cache-Control"), "no-cache");
  EXPECT_FALSE(head->header("Content-Length"));
  return client;
}

TEST(FormatStateEvent, OneDataLinePerLineOfText) {
  EXPECT_EQ(format_state_event(R"({"a":1})"), "event: state\ndata: {\"a\":1}\n\n");
  EXPECT_EQ(format_state_event("a\nb"), "event: state\ndata: a\ndata: b\n\n");
  EXPECT_EQ(format_state_event(""), "event: state\ndata: \n\n");
}

TEST_F(WebTest, StateAnswersTheCurrentSnapshot) {
  serve_table();
  auto before = exchange("GET", "/api/state");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  EXPECT_EQ(before->body, "{}");
  EXPECT_EQ(before->header("Content-Type"), "application/json");
  EXPECT_EQ(before->header("Cache-Control"), "no-store");

  publish(*state_, R"({"rooms":[1]})");
  EXPECT_EQ(exchange("GET", "/api/state")->body, R"({"rooms":[1]})");
}

TEST_F(WebTest, StreamSendsCurrentAtOnceThenEachPublishedText) {
  serve_table();
  publish(*state_, R"({"n":0})");
  auto stream = open_stream(port_);
  // Before any further publish: the current text.
  EXPECT_EQ(stream->read_bytes(event(R"({"n":0})").size()), event(R"({"n":0})"));

  // The first event proves the stream subscribed, so nothing published from
  // here on is missed.
  for (int n = 1; n <= 3; ++n) publish(*state_, "{\"n\":" + std::to_string(n) + "}");
  const std::string expected = event(R"({"n":1})") + event(R"({"n":2})") + event(R"({"n":3})");
  EXPECT_EQ(stream->read_bytes(expected.size()), expected);

  // The state on request is byte for byte what the last event carried.
  EXPECT_EQ(exchange("GET", "/api/state")->body, R"({"n":3})");
}

TEST_F(WebTest, TwoStreamsGetTheSameEvents) {
  serve_table();
  auto first = open_stream(port_);
  auto second = open_stream(port_);
  ASSERT_EQ(first->read_bytes(event("{}").size()), event("{}"));
  ASSERT_EQ(second->read_bytes(event("{}").size()), event("{}"));
  publish(*state_, R"({"x":true})");
  EXPECT_EQ(first->read_bytes(event(R"({"x":true})").size()), event(R"({"x":true})"));
  EXPECT_EQ(second->read_bytes(event(R"({"x":true})").size()), event(R"({"x":true})"));
}

TEST_F(WebTest, StreamWritesKeepAliveAfterSilence) {
  RouterOptions options;
  options.stream.keep_alive = 20ms;
  serve_table(std::move(options));
  auto stream = open_stream(port_);
  ASSERT_EQ(stream->read_bytes(event("{}").size()), event("{}"));
  EXPECT_EQ(stream->read_bytes(6), ":\n\n:\n\n");
  // An event after keep-alives comes whole.
  publish(*state_, R"({"late":1})");
  std::string rest;
  while (rest.find("event:") == std::string::npos) rest += stream->read_bytes(3);
  rest += stream->read_bytes(event(R"({"late":1})").size());
  EXPECT_NE(rest.find(event(R"({"late":1})")), std::string::npos) << rest;
}

TEST_F(WebTest, HeadOfStreamHasHeadersAndNoBody) {
  serve_table();
  const auto head = exchange("HEAD", "/api/stream");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
}

// A client that stops reading ends its stream once a write stalls past the
// limit; the connection is then gone from the server.
TEST_F(WebTest, StreamWhoseWriteStallsEnds) {
  RouterOptions options;
  options.stream.write_stall = 100ms;
  options.stream.keep_alive = 1h;
  net::ServerOptions server;
  server.registry = std::make_shared<net::ConnectionRegistry>(16);
  serve_table(std::move(options), server);
  auto stream = open_stream(port_);
  ASSERT_EQ(stream->read_bytes(event("{}").size()), event("{}"));

  // Far more than the socket buffers of both ends hold.
  publish(*state_, std::string(64u << 20, 'x'));
  EXPECT_TRUE(server.registry->wait_until_at_most(0, 10s));
}

// The feed every stream reads: a receiver more than 16 texts behind is told
// once, then goes on with the oldest text still held, in order.
TEST(SnapshotFeedLag, SlowReceiverSkipsToOldestHeld) {
  hub::CentralState state;
  auto receiver = state.feed.subscribe();
  for (int n = 1; n <= 20; ++n) publish(state, std::to_string(n));

  auto lagged = receiver.try_recv();
  ASSERT_TRUE(lagged);
  ASSERT_TRUE(lagged->is_lagged());
  EXPECT_EQ(lagged->skipped, 4u);
  for (int n = 5; n <= 20; ++n) {
    auto got = receiver.try_recv();
    ASSERT_TRUE(got && got->is_message());
    EXPECT_EQ(*got->message, std::to_string(n));
  }
  EXPECT_FALSE(receiver.try_recv());
  // The state on request holds the newest text whatever the receivers do.
  EXPECT_EQ(*state.feed.current(), "20");
}

}  // namespace
}  // namespace tvm::server
