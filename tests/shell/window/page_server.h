/*
 * Serves fixed HTML pages to the window tests over loopback. The constructor binds, reads back the
 * chosen port and only then starts the serving thread. Tests and that thread share the page map
 * and the list of asked paths under one mutex, so set_pages can fill in pages naming origin()
 * after construction.
 */
#pragma once
// A tiny HTTP server for the window tests: fixed pages by path on a free
// loopback port, one request per connection, on a thread of its own. It
// records every path asked for.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tvm::shell::testing {

class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    // The zeroed address leaves the port at 0, so the kernel picks a free one, which getsockname
    // then reads back into port_.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 16);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because serve() reads fd_ and must find the socket already listening.
    thread_ = std::thread([this] { serve(); });
  }

  // Joined before close so the serving thread never polls a closed descriptor; the 50 ms poll
  // bounds how long this waits.
  ~PageServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Pages that name the server's own origin are set once it listens.
  void set_pages(std::map<std::string, std::string> pages) {
    std::lock_guard lock(mutex_);
    pages_ = std::move(pages);
  }

  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is what lets the loop notice stop_ when no client comes.
      if (poll(&p, 1, 50) != 1) continue;
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      // Reads only up to the blank line that ends the headers; a silent client is dropped after 2
      // s per read.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{client, POLLIN, 0};
        if (poll(&c, 1, 2000) != 1) break;
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::size_t start = request.find(' ');
      const std::size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
      // Between the request line's first two spaces: "GET /frame.html?top HTTP/1.1" gives
      // "/frame.html?top"; without two spaces the path is empty and gets a 404.
      std::string path = end == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
      std::optional<std::string> body;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the query is cut, so asked() keeps "?top" while the page lookup uses
        // "/frame.html".
        asked_.push_back(path);
        const std::size_t query = path.find('?');
        if (query != std::string::npos) path.resize(query);
        const auto page = pages_.find(path);
        if (page != pages_.end()) body = page->second;
      }
      const std::string head = std::string(body ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                               "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                               std::to_string(body.value_or("").size()) + "\r\nConnection: close\r\n\r\n";
      const std::string response = head + body.value_or("");
      std::size_t sent = 0;
      // write may send only part, so this continues from the last byte sent.
      while (sent < response.size()) {
        const ssize_t n = write(client, response.data() + sent, response.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      close(client);
    }
  }

  std::map<std::string, std::string> pages_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

}  // namespace tvm::shell::testing
