#include "net/http_url.h"

#include <curl/curl.h>

#include "base/endpoint.h"

#include <memory>
#include <string_view>

namespace tvm::net {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

using CurlString = std::unique_ptr<char, CurlStringDeleter>;

bool has_control(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// application/x-www-form-urlencoded, as HTML forms and the usual HTTP client
// libraries write query pairs: letters, digits and "*-._" as they are, a
// blank as "+", every other byte as %XX.
std::string form_encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

Result<std::string> build_url(const HttpUrl& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return make_error("out of memory");

  if (url.scheme != "http" && url.scheme != "https") return make_error("unsupported URL scheme");
  if (curl_url_set(u.get(), CURLUPART_SCHEME, url.scheme.c_str(), 0) != CURLUE_OK)
    return make_error("unsupported URL scheme");

  // curl checks the host as a host: '@', '/', '?', '#', ':' outside brackets,
  // blanks and control characters are refused, never reinterpreted.
  if (url.host.empty() || has_control(url.host)) return make_error("invalid URL host");
  // curl wants IPv6 literals in brackets, with a zone's '%' written as "%25".
  const std::string host = base::url_host(url.host);
  if (curl_url_set(u.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK)
    return make_error("invalid URL host");

  if (url.port != 0) {
    const std::string port = std::to_string(url.port);
    if (curl_url_set(u.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK)
      return make_error("invalid URL port");
  }

  const std::string path = url.path.empty() ? std::string("/") : url.path;
  if (path.front() != '/' || path.find('\0') != std::string::npos) return make_error("invalid URL path");
  // Encoding keeps '/' and turns '?', '#', '%' and blanks into escapes, so
  // the path text can never start the query or a fragment.
  if (curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), CURLU_URLENCODE) != CURLUE_OK)
    return make_error("invalid URL path");

  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr)
    return make_error("invalid URL");
  CurlString owned(text);
  std::string built(owned.get());

  // The query is appended as we encoded it: curl would rewrite the escapes in
  // lower case, and the form encoding leaves only letters, digits, "*-._",
  // "+", "%", "=" and "&", which cannot change what the address means.
  for (std::size_t i = 0; i < url.query.size(); ++i) {
    built += i == 0 ? '?' : '&';
    built += form_encode(url.query[i].first);
    built += '=';
    built += form_encode(url.query[i].second);
  }
  return built;
}

}  // namespace tvm::net
