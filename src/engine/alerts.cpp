#include "engine/alerts.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/result.h"
#include "base/timestamps.h"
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes and '+' (a blank in a form-encoded query) decoded; a '%'
// not followed by two hex digits stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

struct ParsedAddress {
  net::HttpUrl url;
  std::optional<std::pair<std::string, std::string>> basicAuth;
};

// An operator's address text in the client's parts. User information leaves
// the address and becomes Basic authorization.
std::optional<ParsedAddress> parse_address(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;

  ParsedAddress out;
  std::optional<std::string> scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
  std::optional<std::string> host = url_part(u.get(), CURLUPART_HOST, 0);
  if (!scheme || !host) return std::nullopt;
  out.url.scheme = std::move(*scheme);
  out.url.host = std::move(*host);
  if (const std::optional<std::string> port = url_part(u.get(), CURLUPART_PORT, 0)) {
    unsigned value = 0;
    for (const char c : *port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    out.url.port = static_cast<std::uint16_t>(value);
  }
  out.url.path = url_part(u.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("/");
  if (const std::optional<std::string> query = url_part(u.get(), CURLUPART_QUERY, 0)) {
    std::string_view rest(*query);
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      const std::size_t eq = pair.find('=');
      out.url.query.emplace_back(form_decode(pair.substr(0, eq)), eq == std::string_view::npos
                                                                      ? std::string()
                                                                      : form_decode(pair.substr(eq + 1)));
    }
  }
  std::optional<std::string> user = url_part(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  std::optional<std::string> password = url_part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (user || password) out.basicAuth.emplace(user.value_or(""), password.value_or(""));
  return out;
}

net::HttpRequest json_post(ParsedAddress address, std::string body, std::chrono::milliseconds timeout) {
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

std::optional<ParsedAddress> telegram_address(std::string_view base, std::string_view token) {
  std::optional<ParsedAddress> address = parse_address(base);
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

asio::awaitable<std::vector<std::string>> send_alert(std::shared_ptr<net::HttpClient> client,
                                                     AlertMessage message, std::string telegram_base) {
  std::vector<std::string> errors;

  if (starts_with_http(message.channels.webhookUrl)) {
    std::optional<ParsedAddress> address = parse_address(message.channels.webhookUrl);
    if (!address) {
      errors.push_back(fmt::format("webhook: {}", kUnparsableAddress));
    } else {
      net::HttpRequest request = json_post(std::move(*address), webhook_body(message), kWebhookTimeout);
      const net::HttpOutcome outcome = co_await client->send(std::move(request));
      if (const auto* error = std::get_if<net::HttpError>(&outcome)) {
        errors.push_back(fmt::format("webhook: {}", error->text));
      } else if (const int status = std::get<net::HttpResponse>(outcome).status;
                 status < 200 || status > 299) {
        errors.push_back(fmt::format("webhook HTTP {}", status));
      }
    }
  }

  if (!message.channels.telegramToken.empty() && !message.channels.telegramChat.empty()) {
    std::optional<ParsedAddress> address;
    if (is_token_text(message.channels.telegramToken)) {
      address = telegram_address(telegram_base, message.channels.telegramToken);
    }
    if (!address) {
      errors.emplace_back(kTelegramFailed);
    } else {
      net::HttpRequest request = json_post(std::move(*address), telegram_body(message), kTelegramTimeout);
      const net::HttpOutcome outcome = co_await client->send(std::move(request));
      if (std::holds_alternative<net::HttpError>(outcome)) {
        errors.emplace_back(kTelegramFailed);
      } else if (const int status = std::get<net::HttpResponse>(outcome).status;
                 status < 200 || status > 299) {
        errors.push_back(fmt::format("telegram HTTP {}", status));
      }
    }
  }

  co_return errors;
}

struct AlertDispatcher::State {
  std::shared_ptr<net::HttpClient> client;
  std::string telegramBase;
  std::mutex mutex;
  // A room is present while its drain task runs; the task takes one notice
  // at a time and removes the room once its queue is empty.
  std::map<std::uint32_t, std::deque<QueuedAlert>> pending;

  // True when the room had no drain task and one must be spawned.
  bool push(QueuedAlert alert) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto [it, added] = pending.try_emplace(alert.roomId);
    it->second.push_back(std::move(alert));
    return added;
  }

  std::optional<QueuedAlert> take(std::uint32_t room) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = pending.find(room);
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
  void abandon(std::uint32_t room) {
    std::lock_guard<std::mutex> lock(mutex);
    pending.erase(room);
  }
};

namespace {

AlertMessage message_of(QueuedAlert alert) {
  return AlertMessage{std::move(alert.channels), std::move(alert.line), std::string(alert_word(alert.notice)),
                      std::move(alert.notice.roomName), std::move(alert.notice.text)};
}

asio::awaitable<void> drain_room(std::shared_ptr<AlertDispatcher::State> state, std::uint32_t room) {
  struct Abandon {
    AlertDispatcher::State* state;
    std::uint32_t room;
    bool done = false;
    ~Abandon() {
      if (!done) state->abandon(room);
    }
  } guard{state.get(), room};

  for (;;) {
    std::optional<QueuedAlert> next = state->take(room);
    if (!next) break;
    AlertMessage message = message_of(std::move(*next));
    std::string base = state->telegramBase;
    // Errors of the engine's deliveries are neither shown nor retried.
    const std::vector<std::string> errors =
        co_await send_alert(state->client, std::move(message), std::move(base));
    (void)errors;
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
  const std::uint32_t room = alert.roomId;
  if (state_->push(std::move(alert))) (void)runtime::spawn(runtime_, drain_room(state_, room));
}

}  // namespace tvm::engine
