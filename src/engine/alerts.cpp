#include "engine/alerts.h"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/result.h"
#include "base/timestamps.h"
#include "engine/outgoing_url.h"
#include "net/http_client.h"
#include "records/json/document.h"
#include "runtime/task.h"

namespace tvm::engine {

namespace {

namespace asio = boost::asio;
using records::AlertNotice;
using records::Level;

constexpr std::chrono::milliseconds kWebhookTimeout{6000};
constexpr std::chrono::milliseconds kTelegramTimeout{8000};
constexpr std::string_view kTelegramFailed = "telegram: falha de conexão";
// What a webhook address that does not parse reports; in the client's own
// words, and without the address.
constexpr std::string_view kUnparsableAddress = "builder error: invalid URL";

bool starts_with_http(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// A bot token is digits, a colon and a secret of letters, digits, '_' and
// '-'. Anything else could bend the request path ("/", "?", "#", "..") and
// send the message, and the token, somewhere else.
bool is_token_text(std::string_view token) {
  if (token.empty()) return false;
  for (const char c : token) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ':' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

net::HttpRequest json_post(OutgoingAddress address, std::string body, std::chrono::milliseconds timeout) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(address.url);
  request.basic_auth = std::move(address.basicAuth);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  request.timeout = timeout;
  request.status_only = true;  // only the status counts; the reply body is never read
  return request;
}

std::string webhook_body(const AlertMessage& message) {
  records::json::Document body = records::json::Document::object();
  body["at"] = base::local_timestamp_now();
  body["content"] = message.line;
  body["message"] = message.message;
  body["room"] = message.room;
  body["source"] = std::string(kAlertSourceName);
  body["text"] = message.line;
  body["title"] = message.title;
  return records::json::write_document(body);
}

std::string telegram_body(const AlertMessage& message) {
  // Member names sort as chat_id, text: the order the method documents.
  records::json::Document body = records::json::Document::object();
  body["chat_id"] = message.channels.telegramChat;
  body["text"] = message.line;
  return records::json::write_document(body);
}

std::optional<OutgoingAddress> telegram_address(std::string_view base, std::string_view token) {
  std::optional<OutgoingAddress> address = parse_outgoing_address(base);
  if (!address) return std::nullopt;
  std::string& path = address->url.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/bot";
  path += token;
  path += "/sendMessage";
  return address;
}

}  // namespace

std::string_view alert_word(const AlertNotice& notice) {
  if (notice.kind == AlertNotice::Kind::Recovered) return "RECUPERADO";
  return notice.level == Level::Danger ? "FALHA" : "ATENÇÃO";
}

std::string_view alert_symbol(const AlertNotice& notice) {
  if (notice.kind == AlertNotice::Kind::Recovered) return "🟢";
  return notice.level == Level::Danger ? "🔴" : "🟡";
}

std::string format_alert_line(const AlertNotice& notice, std::string_view time_of_day,
                              std::string_view event_name) {
  return fmt::format("{} {} · {} · {} ({}) — {}", alert_symbol(notice), alert_word(notice), notice.roomName,
                     notice.text, time_of_day, event_name);
}

bool AlertChannels::any() const {
  return !webhookUrl.empty() || (!telegramToken.empty() && !telegramChat.empty());
}

asio::awaitable<std::optional<std::string>> send_webhook(std::shared_ptr<net::HttpClient> client,
                                                         AlertMessage message) {
  if (!starts_with_http(message.channels.webhookUrl)) co_return std::nullopt;
  std::optional<OutgoingAddress> address = parse_outgoing_address(message.channels.webhookUrl);
  if (!address) co_return fmt::format("webhook: {}", kUnparsableAddress);
  net::HttpRequest request = json_post(std::move(*address), webhook_body(message), kWebhookTimeout);
  const net::HttpOutcome outcome = co_await client->send(std::move(request));
  if (const auto* error = std::get_if<net::HttpError>(&outcome))
    co_return fmt::format("webhook: {}", error->text);
  const int status = std::get<net::HttpResponse>(outcome).status;
  if (status < 200 || status > 299) co_return fmt::format("webhook HTTP {}", status);
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> send_telegram(std::shared_ptr<net::HttpClient> client,
                                                          AlertMessage message, std::string telegram_base) {
  if (message.channels.telegramToken.empty() || message.channels.telegramChat.empty()) co_return std::nullopt;
  std::optional<OutgoingAddress> address;
  if (is_token_text(message.channels.telegramToken)) {
    address = telegram_address(telegram_base, message.channels.telegramToken);
  }
  if (!address) co_return std::string(kTelegramFailed);
  net::HttpRequest request = json_post(std::move(*address), telegram_body(message), kTelegramTimeout);
  const net::HttpOutcome outcome = co_await client->send(std::move(request));
  if (std::holds_alternative<net::HttpError>(outcome)) co_return std::string(kTelegramFailed);
  const int status = std::get<net::HttpResponse>(outcome).status;
  if (status < 200 || status > 299) co_return fmt::format("telegram HTTP {}", status);
  co_return std::nullopt;
}

asio::awaitable<std::vector<std::string>> send_alert(std::shared_ptr<net::HttpClient> client,
                                                     AlertMessage message, std::string telegram_base) {
  std::vector<std::string> errors;
  if (auto error = co_await send_webhook(client, message)) errors.push_back(std::move(*error));
  if (auto error = co_await send_telegram(client, std::move(message), std::move(telegram_base))) {
    errors.push_back(std::move(*error));
  }
  co_return errors;
}

struct AlertDispatcher::State {
  std::shared_ptr<net::HttpClient> client;
  std::string telegramBase;
  std::mutex mutex;
  // A room's queue of one channel is present while its drain task runs; the
  // task takes one notice at a time and removes the queue once it is empty.
  std::map<AlertQueueKey, std::deque<QueuedAlert>> pending;

  // True when the queue had no drain task and one must be spawned.
  bool push(AlertQueueKey key, QueuedAlert alert) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto [it, added] = pending.try_emplace(key);
    it->second.push_back(std::move(alert));
    return added;
  }

  std::optional<QueuedAlert> take(AlertQueueKey key) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = pending.find(key);
    if (it == pending.end()) return std::nullopt;
    if (it->second.empty()) {
      pending.erase(it);
      return std::nullopt;
    }
    QueuedAlert next = std::move(it->second.front());
    it->second.pop_front();
    return next;
  }

  // The drain task ended early (the run time is shutting down): what was left
  // is dropped, and a later notice starts a new task.
  void abandon(AlertQueueKey key) {
    std::lock_guard<std::mutex> lock(mutex);
    pending.erase(key);
  }
};

namespace {

AlertMessage message_of(QueuedAlert alert) {
  return AlertMessage{std::move(alert.channels), std::move(alert.line), std::string(alert_word(alert.notice)),
                      std::move(alert.notice.roomName), std::move(alert.notice.text)};
}

asio::awaitable<void> drain_queue(std::shared_ptr<AlertDispatcher::State> state, AlertQueueKey key) {
  struct Abandon {
    AlertDispatcher::State* state;
    AlertQueueKey key;
    bool done = false;
    ~Abandon() {
      if (!done) state->abandon(key);
    }
  } guard{state.get(), key};

  for (;;) {
    std::optional<QueuedAlert> next = state->take(key);
    if (!next) break;
    AlertMessage message = message_of(std::move(*next));
    // Errors of the engine's deliveries are neither shown nor retried.
    if (key.channel == AlertChannel::Webhook) {
      (void)co_await send_webhook(state->client, std::move(message));
    } else {
      (void)co_await send_telegram(state->client, std::move(message), state->telegramBase);
    }
  }
  guard.done = true;
}

}  // namespace

AlertDispatcher::AlertDispatcher(runtime::Runtime& runtime, std::shared_ptr<net::HttpClient> client,
                                 std::string telegram_base)
    : runtime_(runtime), state_(std::make_shared<State>()) {
  state_->client = std::move(client);
  state_->telegramBase = std::move(telegram_base);
}

AlertDispatcher::~AlertDispatcher() = default;

void AlertDispatcher::queue(QueuedAlert alert) {
  // Each channel gets its own copy in its own queue: a webhook that hangs
  // holds up only the room's webhook posts, never its Telegram messages.
  const bool webhook = starts_with_http(alert.channels.webhookUrl);
  const bool telegram = !alert.channels.telegramToken.empty() && !alert.channels.telegramChat.empty();
  const auto push = [&](AlertChannel channel, QueuedAlert copy) {
    const AlertQueueKey key{copy.roomId, channel};
    if (state_->push(key, std::move(copy))) (void)runtime::spawn(runtime_, drain_queue(state_, key));
  };
  if (webhook && telegram) push(AlertChannel::Webhook, alert);
  if (webhook && !telegram) push(AlertChannel::Webhook, std::move(alert));
  if (telegram) push(AlertChannel::Telegram, std::move(alert));
}

}  // namespace tvm::engine
