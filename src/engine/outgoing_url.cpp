#include "engine/outgoing_url.h"

#include <curl/curl.h>

#include <memory>

namespace tvm::engine {

namespace {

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

}  // namespace

std::optional<OutgoingAddress> parse_outgoing_address(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string owned(text);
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

}  // namespace tvm::engine
