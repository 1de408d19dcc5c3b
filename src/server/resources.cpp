#include "server/resources.h"

#include <string>

#include "server/web_resources.h"

namespace tvm::server {

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";

// The two pages a browser shows are never framed by another site's page, so
// a page elsewhere cannot lay its own buttons over them.
net::Response unframed_page(std::string_view document) {
  return net::Response::bytes(200, kHtml, std::string(document))
      .with_header("X-Frame-Options", "DENY")
      .with_header("Content-Security-Policy", "frame-ancestors 'none'");
}

}  // namespace

boost::asio::awaitable<net::Response> handle_index(net::Request& /*request*/) {
  co_return unframed_page(web::kIndexHtml)
      .with_header("Cache-Control", "no-store")
      .with_header("X-Content-Type-Options", "nosniff");
}

boost::asio::awaitable<net::Response> handle_login_page(net::Request& /*request*/) {
  co_return unframed_page(web::kLoginHtml);
}

boost::asio::awaitable<net::Response> handle_icon(net::Request& /*request*/) {
  co_return net::Response::bytes(200, "image/png", std::string(web::kIconPng))
      .with_header("Cache-Control", "max-age=86400");
}

}  // namespace tvm::server
