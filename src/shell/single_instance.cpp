/*
 * Answers whether a central already serves a given port. probe_running_central sends a single GET
 * for /health to the loopback address, with a short timeout and no proxy. is_central_health then
 * decides from the body alone whether the reply came from a central.
 */
#include "shell/single_instance.h"

#include <chrono>
#include <stdexcept>
#include <utility>
#include <variant>

#include "net/http_client.h"
#include "records/json/document.h"
#include "runtime/task.h"

namespace tvm::shell {

namespace {

constexpr std::chrono::milliseconds kProbeTimeout{800};

}  // namespace

bool is_central_health(std::string_view body) {
  const auto doc = records::json::parse_document(body);
  // Bodies that are not JSON, or not an object, are not a central's, e.g. "ok" or "[]".
  if (!doc.ok() || !doc->is_object()) return false;
  const auto mode = doc->find("mode");
  return mode != doc->end() && mode->is_string() && mode->get_ref<const std::string&>() == kCentralHealthMode;
}

boost::asio::awaitable<bool> probe_running_central(std::uint16_t port) {
  runtime::Runtime* runtime = co_await runtime::this_runtime();
  // The HTTP client needs the run time's io_context.
  if (runtime == nullptr) throw std::logic_error("probe started outside the run time");
  net::HttpClientSettings settings;
  settings.use_proxy = false;
  net::HttpClient client(runtime->io_context(), std::move(settings));
  net::HttpRequest request;
  request.url.host = "127.0.0.1";
  request.url.port = port;
  request.url.path = "/health";
  request.timeout = kProbeTimeout;
  const net::HttpOutcome outcome = co_await client.send(std::move(request));
  const auto* response = std::get_if<net::HttpResponse>(&outcome);
  // The status code is not looked at. Any outcome other than a response, such as a refused
  // connection or the timeout, gives false.
  co_return response != nullptr&& is_central_health(response->body);
}

}  // namespace tvm::shell
