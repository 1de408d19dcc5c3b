#pragma once
// What every handler of the central's API shares: the two reply shapes, the
// actor of an operator action, the taking of a request's body (with
// net/request_body.h) and path parameter (refused with plain texts before the
// handler acts), and the one sequence of a handler that changes the
// configuration.

#include <boost/asio/awaitable.hpp>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "net/request_body.h"
#include "net/router.h"
#include "records/config.h"
#include "records/json/document.h"
#include "records/requests.h"

namespace tvm::hub {
class ConfigStore;
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

// The taking of bodies and query strings (net/request_body.h), under the
// names every handler here uses.
using net::body_refusal;
using net::kBodyLimit;
using net::query_refusal;
using net::take_body;

// Success: `value` as compact JSON, status 200. An object without "ok" gets
// "ok": true; an object that has it, and any other value, go unchanged.
// Objects are written with their members in byte order of their names.
net::Response reply_ok(records::json::Document value);
// Failure: {"error":message,"ok":false} with `status`.
net::Response reply_error(int status, std::string_view message);

// The actor of an operator action: `by` trimmed, at most 60 characters, when
// anything is left of it; else the settings' operator name, unchanged.
std::string acting_operator(const hub::ConfigStore& config, const std::optional<std::string>& by);

// The acknowledgement's body: without any Content-Type it reads nothing and
// names no actor (the dashboard sends a bare POST); a Content-Type that is
// not JSON is still refused.
Expected<std::optional<records::AckReq>, net::Response> take_ack_body(const net::Request& request);

// "Cannot parse `{text}` to a `{type}`": why a path parameter is not a number
// of that type.
std::string unparsable_parameter(std::string_view text, std::string_view type_name);

// The path parameter `name` as an integer of type T ("u32", "i64" in the
// refusal): decimal digits, for a signed type after one optional '-' or
// '+'. Otherwise the 400 "Invalid URL: ..." refusal naming the text as sent.
template <std::integral T>
Expected<T, net::Response> take_path_number(const net::Request& request, std::string_view name,
                                            std::string_view type_name) {
  const auto it = request.params.find(std::string(name));
  const std::string text = it == request.params.end() ? std::string() : it->second;
  // Decimal digits; a signed number may lead with '-' or '+' ("+5" is 5).
  std::string_view digits = text;
  if constexpr (std::is_signed_v<T>) {
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  }
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    return net::Response::text(400, "Invalid URL: " + unparsable_parameter(text, type_name));
  }
  return value;
}

// An audit row of a configuration change: `by` as the request gave it
// (acting_operator names the actor; nothing: the settings' operator).
struct AuditNote {
  std::string action;
  std::string detail;
  std::optional<std::string> by;
};

// What a configuration change answers: the reply's object and its audit row.
struct ConfigChangeDone {
  records::json::Document reply = records::json::Document::object();
  std::optional<AuditNote> audit;
};

// The change itself, run under the configuration's writer side: it either
// changes the configuration and says what to answer, or refuses (the
// reply_error to send) and leaves it as it was. It takes no other lock.
using ConfigEdit = std::function<Expected<ConfigChangeDone, net::Response>(records::Config&)>;

// The common sequence of a handler that changes the configuration, after its
// own checks of the request: the change under the writer side (released at
// once), config.json saved (a failure is logged as WARN "falha ao salvar
// config: {}" and the request goes on: the change stays live, and the reply
// gets "saved": false and "saveError" with the reason), the change announced to the
// reconciler, the snapshot marked dirty, the audit row when there is one, and
// reply_ok of the change's object. Saving and the audit row run on the
// blocking pool, so a slow disk never holds an I/O worker.
boost::asio::awaitable<net::Response> change_config(std::shared_ptr<hub::CentralState> state,
                                                    ConfigEdit edit);

}  // namespace tvm::server
