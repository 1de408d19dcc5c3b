// Alert delivery against a webhook and a Telegram stand-in served on
// loopback: what arrives, in which order, and what each failure reports.

#include "engine/alerts.h"

#include "engine/alert_endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "records/json/document.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tvm::engine {
namespace {

using namespace std::chrono_literals;
using records::AlertNotice;
using records::Level;

using testing::Arrival;
using testing::Endpoint;

class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = runtime::build_runtime();
    client_ = std::make_shared<net::HttpClient>(runtime_->io_context());
    servers_ = std::make_unique<testing::EndpointServers>(*runtime_);
  }
  // The servers stop first so requests still being served end while the endpoints and the run time
  // are alive. Then the client is released, and the run time shuts down last.
  void TearDown() override {
    servers_->stop();
    client_.reset();
    runtime_->shutdown();
  }

  Endpoint& endpoint(int status) { return servers_->endpoint(status); }
  std::string serve(Endpoint& endpoint) { return servers_->serve(endpoint); }
  static std::string closed_address() { return testing::EndpointServers::closed_address(); }

  // Blocks until send_alert is done and returns the error texts it produced. The list is empty
  // when every channel delivered or was skipped.
  std::vector<std::string> send(AlertMessage message, std::string telegram_base) {
    return runtime::block_on(*runtime_, send_alert(client_, std::move(message), std::move(telegram_base)));
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<net::HttpClient> client_;
  std::unique_ptr<testing::EndpointServers> servers_;
};

// The line is passed in already formatted; title, room and message become separate members of the
// webhook body.
AlertMessage message(AlertChannels channels) {
  return AlertMessage{std::move(channels), "🔴 FALHA · Sala 1 · Gravação parada (14:00:06) — Congresso",
                      "FALHA", "Sala 1", "Gravação parada"};
}

// The line is the level's symbol and word, then room, message, the time in parentheses and the
// event after a dash.
TEST(AlertLineTest, WordSymbolAndLine) {
  struct Case {
    AlertNotice notice;
    std::string line;
  };
  const std::vector<Case> cases = {
      {AlertNotice::opened(Level::Danger, "Sala 1", "Gravação parada"),
       "🔴 FALHA · Sala 1 · Gravação parada (09:05:01) — Evento"},
      {AlertNotice::opened(Level::Warn, "Sala 1", "Transmissão reconectando"),
       "🟡 ATENÇÃO · Sala 1 · Transmissão reconectando (09:05:01) — Evento"},
      {AlertNotice::recovered("Sala 1", "Gravação parada"),
       "🟢 RECUPERADO · Sala 1 · Gravação parada (09:05:01) — Evento"},
  };
  // Time and event are passed in, so the output does not depend on the clock.
  for (const Case& c : cases) EXPECT_EQ(format_alert_line(c.notice, "09:05:01", "Evento"), c.line);
}

// Runs every case against the same four endpoints, then checks what each one received.
TEST_F(AlertsTest, WebhookAndTelegramOutcomes) {
  Endpoint& ok = endpoint(200);
  Endpoint& failing = endpoint(500);
  Endpoint& telegram_ok = endpoint(200);
  Endpoint& telegram_refusing = endpoint(400);
  // The query string is added to the URL here, but the webhook arrival's path is "/hook".
  const std::string ok_url = serve(ok) + "/hook?k=v";
  const std::string failing_url = serve(failing) + "/hook";
  const std::string telegram_ok_base = serve(telegram_ok);
  const std::string telegram_refusing_base = serve(telegram_refusing);
  // An address nobody listens on, for the connection-failure case.
  const std::string closed = closed_address();

  // One delivery case. An empty webhook or token means that channel is not configured.
  struct Case {
    const char* name;
    AlertChannels channels;
    std::string telegramBase;
    // Exact texts; a text ending in "*" only has to start with what precedes it.
    std::vector<std::string> errors;
  };
  // Unusable channels are skipped silently: a scheme other than lowercase http, or a token with no
  // chat. A token containing '/' or '?' is reported as a connection failure and never reaches the
  // server.
  const std::vector<Case> cases = {
      {"webhook 200", {ok_url, "", ""}, telegram_ok_base, {}},
      {"webhook 500", {failing_url, "", ""}, telegram_ok_base, {"webhook HTTP 500"}},
      {"both unreachable",
       {closed + "/hook", "123:abc", "-100"},
       closed,
       {"webhook: error sending request*", "telegram: falha de conexão"}},
      {"telegram 400", {"", "123:abc", "-100"}, telegram_refusing_base, {"telegram HTTP 400"}},
      {"telegram 200, chat as text", {"", "123:abc", "-100"}, telegram_ok_base, {}},
      {"upper-case scheme skipped", {"HTTP://127.0.0.1:1/x", "", ""}, telegram_ok_base, {}},
      {"other scheme skipped", {"ftp://127.0.0.1/x", "", ""}, telegram_ok_base, {}},
      {"token without chat skipped", {"", "123:abc", ""}, telegram_ok_base, {}},
      {"token with a slash never sent",
       {"", "123:abc/../x", "-100"},
       telegram_ok_base,
       {"telegram: falha de conexão"}},
      {"token with a question mark never sent",
       {"", "123:abc?x=1", "-100"},
       telegram_ok_base,
       {"telegram: falha de conexão"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns one error text per failed channel, webhook first.
    const std::vector<std::string> errors = send(message(c.channels), c.telegramBase);
    ASSERT_EQ(errors.size(), c.errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
      const std::string& want = c.errors[i];
      // The wildcard case allows for the HTTP client's own wording after the prefix.
      if (want.ends_with('*')) {
        EXPECT_TRUE(errors[i].starts_with(want.substr(0, want.size() - 1))) << errors[i];
      } else {
        EXPECT_EQ(errors[i], want);
      }
      // No address and no token in any text the operator may see.
      EXPECT_EQ(errors[i].find("127.0.0.1"), std::string::npos) << errors[i];
      EXPECT_EQ(errors[i].find("123:abc"), std::string::npos) << errors[i];
    }
  }

  // What reached the stand-ins: one webhook post with its seven members, and
  // the Telegram posts made with an acceptable token only.
  const std::vector<Arrival> hooks = ok.arrivals();
  // Only the "webhook 200" case used ok_url.
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].path, "/hook");
  EXPECT_EQ(hooks[0].contentType, "application/json");
  const auto body = records::json::parse_document(hooks[0].body);
  ASSERT_TRUE(body.ok());
  const records::json::Document& doc = *body;
  // content, text, title, room, message, source and at.
  EXPECT_EQ(doc.size(), 7u);
  // content and text carry the same full line.
  EXPECT_EQ(doc["content"], doc["text"]);
  EXPECT_EQ(doc["title"], "FALHA");
  EXPECT_EQ(doc["room"], "Sala 1");
  EXPECT_EQ(doc["message"], "Gravação parada");
  EXPECT_EQ(doc["source"], "TARVO Vondra Monitor");
  EXPECT_TRUE(doc["at"].is_string());

  const std::vector<Arrival> sent = telegram_ok.arrivals();
  // Only the "telegram 200" case reached this endpoint. Webhook-only cases carry no token, and the
  // slash and question-mark tokens were never sent.
  ASSERT_EQ(sent.size(), 1u);
  // The client escapes the colon in a path; the same path to the server.
  EXPECT_TRUE(sent[0].path == "/bot123:abc/sendMessage" || sent[0].path == "/bot123%3aabc/sendMessage" ||
              sent[0].path == "/bot123%3Aabc/sendMessage")
      << sent[0].path;
  // chat_id is sent as a JSON string, and text is the line unchanged.
  EXPECT_EQ(sent[0].body,
            R"({"chat_id":"-100","text":"🔴 FALHA · Sala 1 · Gravação parada (14:00:06) — Congresso"})");
  // The refusing endpoint was hit once, by the "telegram 400" case.
  EXPECT_EQ(telegram_refusing.arrivals().size(), 1u);
}

// A webhook-only alert; its line is formatted with a fixed time and event.
QueuedAlert queued(std::uint32_t room, AlertNotice notice, std::string webhook) {
  std::string line = format_alert_line(notice, "14:00:00", "Congresso");
  return QueuedAlert{room, std::move(notice), std::move(line), AlertChannels{std::move(webhook), "", ""}};
}

// Alerts for one room go out one after another; different rooms are sent side by side.
TEST_F(AlertsTest, EachRoomInOrderRoomsInParallel) {
  Endpoint& hook = endpoint(200);
  // Only posts whose body contains "Sala lenta" wait; room 2's post does not.
  hook.hold("Sala lenta");  // its first post is answered only once released
  const std::string url = serve(hook) + "/hook";
  AlertDispatcher dispatcher(*runtime_, client_);

  // Room 1's first alert hangs at the endpoint.
  dispatcher.queue(queued(1, AlertNotice::opened(Level::Danger, "Sala lenta", "Gravação parada"), url));
  // Room 1's recovery has to wait behind the failure.
  dispatcher.queue(queued(1, AlertNotice::recovered("Sala 1", "Gravação parada"), url));
  // Room 2's alert is not held, so it arrives while room 1 is stuck.
  dispatcher.queue(queued(2, AlertNotice::opened(Level::Warn, "Sala rápida", "Silêncio detectado"), url));

  // Room 2 gets through while room 1's first post hangs, and room 1's
  // recovery waits behind its failure.
  const std::vector<Arrival> while_held = hook.wait_for(2);
  ASSERT_EQ(while_held.size(), 2u);
  std::vector<std::string> titles;
  for (const Arrival& a : while_held) {
    const auto doc = records::json::parse_document(a.body);
    ASSERT_TRUE(doc.ok());
    titles.push_back((*doc)["title"].get<std::string>() + "/" + (*doc)["room"].get<std::string>());
  }
  // Sorted because the order between the two rooms is not fixed.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"ATENÇÃO/Sala rápida", "FALHA/Sala lenta"}));

  // Opening the gate lets the held post finish, which frees room 1's queue.
  hook.release();
  const std::vector<Arrival> all = hook.wait_for(3);
  ASSERT_EQ(all.size(), 3u);
  const auto last = records::json::parse_document(all[2].body);
  ASSERT_TRUE(last.ok());
  // The third arrival is room 1's recovery, after its failure.
  EXPECT_EQ((*last)["title"], "RECUPERADO");

  // A room whose queue ran dry starts again with the next notice.
  dispatcher.queue(
      queued(1, AlertNotice::opened(Level::Warn, "Sala de novo", "Quadros perdidos no encoder"), url));
  // A fourth notice for room 1 is delivered even though its queue had emptied.
  EXPECT_EQ(hook.wait_for(4).size(), 4u);
}

// The same alert, also sent to a Telegram chat.
QueuedAlert queued_both(std::uint32_t room, AlertNotice notice, std::string webhook) {
  QueuedAlert alert = queued(room, std::move(notice), std::move(webhook));
  alert.channels.telegramToken = "123:abc";
  alert.channels.telegramChat = "-100";
  return alert;
}

// Pulls each arrival's level word: from the title of a webhook body, or from the line of a
// Telegram body.
std::vector<std::string> titles_of(const std::vector<Arrival>& arrivals) {
  std::vector<std::string> titles;
  for (const Arrival& a : arrivals) {
    const auto doc = records::json::parse_document(a.body);
    if (!doc.ok()) {
      titles.push_back("?");
    } else if (doc->contains("title")) {
      titles.push_back((*doc)["title"].get<std::string>());
    } else {
      // A Telegram body: the word is the line's second piece.
      const std::string line = (*doc)["text"].get<std::string>();
      // The word sits between the first and second spaces. For example, "🔴 FALHA · Sala 1 …" gives
      // "FALHA".
      const auto from = line.find(' ') + 1;
      titles.push_back(line.substr(from, line.find(' ', from) - from));
    }
  }
  return titles;
}

// Each channel keeps its own order, so a stuck webhook does not delay Telegram for the same room.
TEST_F(AlertsTest, AHangingWebhookNeverHoldsUpTheRoomsTelegram) {
  Endpoint& hook = endpoint(200);
  // Every post for this room contains "Sala 1", so each webhook post would hang while the gate is
  // closed.
  hook.hold("Sala 1");  // every webhook post of the room hangs until released
  Endpoint& telegram = endpoint(200);
  const std::string url = serve(hook) + "/hook";
  // The third argument is the base URL the dispatcher uses for Telegram.
  AlertDispatcher dispatcher(*runtime_, client_, serve(telegram));

  dispatcher.queue(queued_both(1, AlertNotice::opened(Level::Danger, "Sala 1", "Gravação parada"), url));
  dispatcher.queue(queued_both(1, AlertNotice::opened(Level::Warn, "Sala 1", "Silêncio detectado"), url));
  dispatcher.queue(queued_both(1, AlertNotice::recovered("Sala 1", "Gravação parada"), url));

  // All three reach the chat, in order, while the webhook's first post hangs
  // and the other two wait behind it.
  EXPECT_EQ(titles_of(telegram.wait_for(3)), (std::vector<std::string>{"FALHA", "ATENÇÃO", "RECUPERADO"}));
  // Only the first webhook post has arrived; the other two wait behind it.
  EXPECT_EQ(titles_of(hook.wait_for(1)), std::vector<std::string>{"FALHA"});

  // The gate stays open after release, so the two waiting posts go through as well.
  hook.release();
  EXPECT_EQ(titles_of(hook.wait_for(3)), (std::vector<std::string>{"FALHA", "ATENÇÃO", "RECUPERADO"}));
  // Nothing sent twice on either channel.
  EXPECT_EQ(telegram.arrivals().size(), 3u);
  // Each channel received exactly three posts.
  EXPECT_EQ(hook.arrivals().size(), 3u);
}

}  // namespace
}  // namespace tvm::engine
