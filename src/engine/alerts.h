#pragma once
// Alerts out of the central: the line each notice becomes, the two posts that
// carry it (a webhook taking JSON, a Telegram chat through the Bot API) and
// the sink the evaluation queues its notices into.
//
// The evaluation never waits for a delivery. A room's notices go out one
// after another on each channel, in the order they were queued, so a recovery
// can never reach a chat before the failure it ends; different rooms and the
// two channels deliver in parallel, so one slow endpoint only delays the
// room's posts to that endpoint.

#include <boost/asio/awaitable.hpp>

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/room_runtime.h"

namespace tvm::net {
class HttpClient;
}  // namespace tvm::net

namespace tvm::runtime {
class Runtime;
}  // namespace tvm::runtime

namespace tvm::engine {

inline constexpr std::string_view kAlertSourceName = "TARVO Vondra Monitor";
inline constexpr std::string_view kTelegramApiBase = "https://api.telegram.org";

// The notice's word ("FALHA", "ATENÇÃO", "RECUPERADO"), also the title of the
// webhook body, and its symbol.
std::string_view alert_word(const records::AlertNotice& notice);
std::string_view alert_symbol(const records::AlertNotice& notice);

// "{symbol} {word} · {room} · {text} ({time of day}) — {event}".
std::string format_alert_line(const records::AlertNotice& notice, std::string_view time_of_day,
                              std::string_view event_name);

// Where alerts go, copied from the settings when the notices are made, so a
// later change of the settings never reaches a delivery already queued.
struct AlertChannels {
  std::string webhookUrl;
  std::string telegramToken;  // secret
  std::string telegramChat;

  // A webhook address, or both Telegram values.
  bool any() const;
};

// One notice ready to go out.
struct QueuedAlert {
  std::uint32_t roomId = 0;
  records::AlertNotice notice;
  std::string line;
  AlertChannels channels;
};

// Where the evaluation leaves its notices. queue() never waits.
class AlertSink {
 public:
  virtual ~AlertSink() = default;
  virtual void queue(QueuedAlert alert) = 0;
};

// The texts of one delivery: the channels, the line, the title (the notice's
// word), the room's name and the condition's text.
struct AlertMessage {
  AlertChannels channels;
  std::string line;
  std::string title;
  std::string room;
  std::string message;
};

// One post to the webhook (6 s), when its address starts with "http://" or
// "https://"; the error text, if any.
boost::asio::awaitable<std::optional<std::string>> send_webhook(std::shared_ptr<net::HttpClient> client,
                                                                AlertMessage message);
// One post to Telegram (8 s), when both the token and the chat are set; the
// error text, if any. `telegram_base` as for send_alert.
boost::asio::awaitable<std::optional<std::string>> send_telegram(std::shared_ptr<net::HttpClient> client,
                                                                 AlertMessage message,
                                                                 std::string telegram_base);

// Posts to the webhook (6 s), then to Telegram (8 s); the error texts, the
// webhook's first. `telegram_base` is the Bot API's address without a
// trailing slash (kTelegramApiBase outside tests). No text returned carries an
// address or the token.
boost::asio::awaitable<std::vector<std::string>> send_alert(std::shared_ptr<net::HttpClient> client,
                                                            AlertMessage message, std::string telegram_base);

// The two channels a notice may go out on.
enum class AlertChannel { Webhook, Telegram };

// One ordered queue: a room's notices on one channel.
struct AlertQueueKey {
  std::uint32_t roomId = 0;
  AlertChannel channel = AlertChannel::Webhook;
  auto operator<=>(const AlertQueueKey&) const = default;
};

// The engine's sink: one ordered queue per room and channel, each drained by
// its own task, spawned on the run time when the queue goes from empty to
// non-empty; the errors of each delivery are dropped.
class AlertDispatcher final : public AlertSink {
 public:
  AlertDispatcher(runtime::Runtime& runtime, std::shared_ptr<net::HttpClient> client,
                  std::string telegram_base = std::string(kTelegramApiBase));
  ~AlertDispatcher() override;
  AlertDispatcher(const AlertDispatcher&) = delete;
  AlertDispatcher& operator=(const AlertDispatcher&) = delete;

  void queue(QueuedAlert alert) override;

  struct State;

 private:
  runtime::Runtime& runtime_;
  std::shared_ptr<State> state_;
};

}  // namespace tvm::engine
