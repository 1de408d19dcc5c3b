#include "sources/agent_client.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "base/endpoint.h"
#include "net/http_client.h"

namespace tvm::sources {

namespace asio = boost::asio;

namespace {

// The client's own wording for a body it could not use, so a reply that is
// not our JSON reads like any other undecodable body.
constexpr std::string_view kDecodeError = "error decoding response body";

net::HttpRequest agent_request(std::string_view host_text, std::uint16_t port, std::string path,
                               const std::string& token, std::chrono::milliseconds timeout) {
  net::HttpRequest request;
  request.method = "GET";
  request.url.scheme = "http";
  request.url.host = base::parse_endpoint(host_text).host;
  request.url.port = port;
  request.url.path = std::move(path);
  request.timeout = timeout;
  request.body_limit = kAgentBodyLimit;
  // An error status is the answer whatever its body holds, even one over the
  // cap or one that never ends.
  request.success_body_only = true;
  // The client refuses a token that is not a valid header value (a control
  // character other than tab) as a builder error before anything is sent.
  if (!token.empty()) request.headers.emplace_back(std::string(kAgentTokenHeader), token);
  return request;
}

// The body of a 2xx reply, or the error the call ends with: the client's
// own error unchanged, or the status for any other reply.
Result<std::string> reply_body(net::HttpOutcome outcome) {
  if (const auto* failure = std::get_if<net::HttpError>(&outcome)) return make_error(failure->text);
  net::HttpResponse& response = std::get<net::HttpResponse>(outcome);
  if (response.status < 200 || response.status > 299) {
    return make_error(fmt::format("agente HTTP {}", response.status));
  }
  return std::move(response.body);
}

Error decode_error(const records::json::ReadError& error) {
  return make_error(fmt::format("{}: {}", kDecodeError, error.text()));
}

Result<records::AgentStatus> read_status_reply(const Result<std::string>& body) {
  if (!body) return make_error(body.error());
  auto status = records::read_agent_status_json(*body);
  if (!status) return decode_error(status.error());
  if (status->agent != kAgentIdentity) return make_error("resposta não é do agente TARVO");
  return std::move(*status);
}

Result<records::AgentFile> read_file_reply(const Result<std::string>& body) {
  if (!body) return make_error(body.error());
  auto file = records::read_agent_file_json(*body);
  if (!file) return decode_error(file.error());
  return std::move(*file);
}

}  // namespace

asio::awaitable<Result<records::AgentStatus>> fetch_agent_status(net::HttpClient& client, std::string host,
                                                                 std::uint16_t port, std::string token,
                                                                 std::chrono::milliseconds timeout) {
  net::HttpOutcome outcome = co_await client.send(agent_request(host, port, "/agent/status", token, timeout));
  co_return read_status_reply(reply_body(std::move(outcome)));
}

asio::awaitable<Result<records::AgentFile>> fetch_agent_file(net::HttpClient& client, std::string host,
                                                             std::uint16_t port, std::string token,
                                                             std::string path,
                                                             std::chrono::milliseconds timeout) {
  net::HttpRequest request = agent_request(host, port, "/agent/file", token, timeout);
  // The pair is sent even for an empty path; the token never goes into the query.
  request.url.query.emplace_back("path", std::move(path));
  net::HttpOutcome outcome = co_await client.send(std::move(request));
  co_return read_file_reply(reply_body(std::move(outcome)));
}

}  // namespace tvm::sources
