/*
 * Parses an operator-typed address with libcurl's URL API into the HTTP client's parts: scheme,
 * host, optional port, decoded path, query pairs and Basic credentials taken from the user
 * information. Any failure of curl or of the checks here gives nothing rather than a partial
 * address.
 */
#include "engine/outgoing_url.h"

#include <curl/curl.h>

#include <memory>

#include "net/query_string.h"

namespace tvm::engine {

namespace {

// Ties the handle to a unique_ptr so curl_url_cleanup runs on every early return.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies curl's string and frees it; an absent part, such as a port that was not written, gives
// nothing.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

}  // namespace

std::optional<OutgoingAddress> parse_outgoing_address(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string owned(text);
  // With no flags, text without a scheme is refused rather than given a default one.
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;

  OutgoingAddress out;
  std::optional<std::string> scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
  std::optional<std::string> host = url_part(u.get(), CURLUPART_HOST, 0);
  if (!scheme || !host) return std::nullopt;
  // curl lower-cases the scheme; anything but the web's two is refused here,
  // before a request is built.
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  out.url.scheme = std::move(*scheme);
  out.url.host = std::move(*host);
  // The port text must be all digits and stay within 16 bits, e.g. "8080" gives 8080.
  if (const std::optional<std::string> port = url_part(u.get(), CURLUPART_PORT, 0)) {
    unsigned value = 0;
    for (const char c : *port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    out.url.port = static_cast<std::uint16_t>(value);
  }
  // The path comes back decoded, and "/" stands in when curl gives none.
  out.url.path = url_part(u.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("/");
  // Split on '&' with empty pieces skipped, and a key without '=' gets an empty value: "a=1&&b"
  // gives (a, 1) and (b, "").
  if (const std::optional<std::string> query = url_part(u.get(), CURLUPART_QUERY, 0)) {
    std::string_view rest(*query);
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      const std::size_t eq = pair.find('=');
      out.url.query.emplace_back(
          net::percent_decode(pair.substr(0, eq), true),
          eq == std::string_view::npos ? std::string() : net::percent_decode(pair.substr(eq + 1), true));
    }
  }
  std::optional<std::string> user = url_part(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  std::optional<std::string> password = url_part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  // Either part alone is enough; the missing one becomes empty, so "user@host" gives ("user", "").
  if (user || password) out.basicAuth.emplace(user.value_or(""), password.value_or(""));
  return out;
}

}  // namespace tvm::engine
