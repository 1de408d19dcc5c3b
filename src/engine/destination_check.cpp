#include "engine/destination_check.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "base/timestamps.h"
#include "engine/outgoing_url.h"
#include "net/http_client.h"
#include "records/domain.h"
#include "sources/vmix_client.h"

namespace tvm::engine {

namespace {

using records::DestState;

constexpr std::array<std::string_view, 2> kLiveMarkers = {"\"isLiveNow\":true", "\"isLive\":true"};
constexpr std::size_t kLongestMarker = 16;

bool is_web_address(std::string_view url) {
  return url.size() >= 7 && (url.starts_with("http://") || url.starts_with("https://"));
}

void set(records::DestinationState& result, records::DestState state, std::string detail) {
  result.state = state;
  result.detail = std::move(detail);
}

}  // namespace

bool LiveMarkerScanner::feed(std::string_view piece) {
  if (found_) return true;
  // Searched: the kept tail followed by the new piece, so a marker that began
  // in an earlier piece is seen whole.
  std::string window = tail_;
  window.append(piece);
  for (const std::string_view marker : kLiveMarkers) {
    if (window.find(marker) != std::string::npos) {
      found_ = true;
      tail_.clear();
      return true;
    }
  }
  const std::size_t keep = std::min(window.size(), kLongestMarker - 1);
  tail_.assign(window, window.size() - keep, keep);
  return false;
}

boost::asio::awaitable<records::DestinationState> check_destination_page(net::HttpClient& client,
                                                                         records::Destination destination,
                                                                         std::chrono::milliseconds timeout) {
  records::DestinationState result;
  result.id = std::move(destination.id);
  result.name = std::move(destination.name);
  result.kind = std::move(destination.kind);
  result.required = destination.required;
  result.checkedAt = base::local_timestamp_now();

  if (!is_web_address(destination.url)) {
    set(result, DestState::Unknown, "URL não configurada");
    co_return result;
  }
  std::optional<OutgoingAddress> address = parse_outgoing_address(destination.url);
  const bool youtube = records::parse_word<records::DestKind>(result.kind) == records::DestKind::Youtube;

  net::HttpRequest request;
  request.headers.emplace_back("User-Agent", std::string(kDestinationUserAgent));
  request.headers.emplace_back("Accept-Language", "pt-BR,pt;q=0.9");
  request.timeout = timeout;
  // A plain page's status says all; its body is never read.
  request.status_only = !youtube;
  request.body_limit = kDestinationBodyLimit;
  // Shared with the client's callback, which may outlive this frame's wait
  // by a moment when the check is cancelled.
  auto scanner = std::make_shared<LiveMarkerScanner>();
  if (youtube) request.on_body_piece = [scanner](std::string_view piece) { return !scanner->feed(piece); };

  net::HttpOutcome outcome;
  if (address) {
    request.url = std::move(address->url);
    request.basic_auth = std::move(address->basicAuth);
    outcome = co_await client.send(std::move(request));
  } else {
    outcome = net::HttpError{net::HttpErrorKind::Builder, "builder error: invalid URL", 0};
  }

  int status = 0;
  if (const auto* response = std::get_if<net::HttpResponse>(&outcome)) {
    status = response->status;
  } else {
    const auto& error = std::get<net::HttpError>(outcome);
    // A failure after the headers (a body past the cap, cut short or too
    // slow) leaves the status standing: the page answered, its body counts
    // as what was read of it.
    if (!youtube || error.status == 0) {
      set(result, DestState::Error, sources::describe_network_error(error));
      co_return result;
    }
    status = error.status;
  }

  if (youtube && scanner->found()) {
    set(result, DestState::On, "ao vivo (página pública)");
  } else if (status >= 400) {
    set(result, DestState::Error, fmt::format("HTTP {}", status));
  } else if (youtube) {
    set(result, DestState::Off, "página acessível, não está ao vivo");
  } else {
    set(result, DestState::On, fmt::format("acessível · HTTP {}", status));
  }
  co_return result;
}

}  // namespace tvm::engine
