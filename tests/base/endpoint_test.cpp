/*
 * Checks that parse_endpoint splits text into host, optional port and optional secure flag, that
 * the bracketing helpers give forms it reads back to the same host, and the true/false text
 * parser.
 */
#include "base/endpoint.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tvm::base {
namespace {

TEST(ParseEndpoint, Cases) {
  struct Case {
    std::string_view in;
    Endpoint expected;
  };
  // A scheme in any case sets secure for https and wss and clears it for http and ws, and leaves
  // it unset when absent; blanks, a no-break space included, are trimmed, and after the scheme
  // anything from the next slash is dropped before a port is sought. A port must be 0 to 65535,
  // optionally with a leading '+'; an empty or out-of-range one keeps the whole text as host.
  // Brackets around an IPv6 literal are removed; an unbracketed literal splits at its last colon.
  const Case cases[] = {
      {"HTTPS://10.0.0.5:8443/api", {"10.0.0.5", 8443, true}},
      {"192.168.0.10", {"192.168.0.10", std::nullopt, std::nullopt}},
      {"192.168.0.10:99999", {"192.168.0.10:99999", std::nullopt, std::nullopt}},
      {"192.168.0.10:", {"192.168.0.10:", std::nullopt, std::nullopt}},
      {"192.168.0.10:+8088", {"192.168.0.10", 8088, std::nullopt}},
      {"192.168.0.10:+", {"192.168.0.10:+", std::nullopt, std::nullopt}},
      {"host:0", {"host", 0, std::nullopt}},
      {"host:65535", {"host", 65535, std::nullopt}},
      {"host:65536", {"host:65536", std::nullopt, std::nullopt}},
      {"[fe80::1]:8088", {"fe80::1", 8088, std::nullopt}},
      {"[::1]", {"::1", std::nullopt, std::nullopt}},
      {"ws://[::1]:8765/api/agent/ws", {"::1", 8765, false}},
      {" [fe80::1%eth0]:4455 ", {"fe80::1%eth0", 4455, std::nullopt}},
      {"http://[fe80::1%25eth0]:8088/", {"fe80::1%eth0", 8088, false}},  // a URL's zone
      {"[2001:db8::5]:+80", {"2001:db8::5", 80, std::nullopt}},
      {"[::1]:99999", {"[::1]:99999", std::nullopt, std::nullopt}},  // bad port: kept whole
      {"[::1]:", {"[::1]:", std::nullopt, std::nullopt}},
      {"[::1]x", {"[::1]x", std::nullopt, std::nullopt}},
      {"[::1", {"[::1", std::nullopt, std::nullopt}},
      {"[sala]:80", {"[sala]:80", std::nullopt, std::nullopt}},  // no IPv6 literal inside
      {"fe80::1", {"fe80:", 1, std::nullopt}},
      {"https://ws://Sala1.local", {"Sala1.local", std::nullopt, false}},
      {"http://https://x", {"https:", std::nullopt, false}},  // https was already tested: once only
      {"wss://obs:4455", {"obs", 4455, true}},
      {"Ws://OBS", {"OBS", std::nullopt, false}},
      {"  \u00A0 ", {"", std::nullopt, std::nullopt}},
      {"http://", {"", std::nullopt, false}},
      {" http://vmix:8088/api/?x=1:2 ", {"vmix", 8088, false}},
      {"host/a:80", {"host", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    const Endpoint ep = parse_endpoint(c.in);
    EXPECT_EQ(ep.host, c.expected.host) << c.in;
    EXPECT_EQ(ep.port, c.expected.port) << c.in;
    EXPECT_EQ(ep.secure, c.expected.secure) << c.in;
  }
}

// Whatever host parse_endpoint gives comes back whole from the address text
// and inside a URL.
TEST(EndpointHost, AddressTextAndUrlForms) {
  struct Case {
    std::string_view host;
    std::string_view text;
    std::string_view url;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5", "10.0.0.5"},
      {"sala1.local", "sala1.local", "sala1.local"},
      {"::1", "[::1]", "[::1]"},
      {"fe80::1%eth0", "[fe80::1%eth0]", "[fe80::1%25eth0]"},
      {"[::1]", "[::1]", "[::1]"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // A host holding a colon gets brackets, and url_host also writes a zone's percent as %25; a
    // bracketed or empty host comes back unchanged.
    EXPECT_EQ(bracket_ipv6_host(c.host), c.text) << c.host;
    EXPECT_EQ(url_host(c.host), c.url) << c.host;
    // Parsing strips brackets, so a bracketed host would not come back the same; the empty host is
    // skipped as well.
    if (c.host.empty() || c.host.starts_with('[')) continue;
    // The empty braces leave secure unset, as for text without a scheme.
    EXPECT_EQ(parse_endpoint(fmt::format("{}:8088", c.text)), (Endpoint{std::string(c.host), 8088, {}}));
    EXPECT_EQ(parse_endpoint(fmt::format("http://{}:8088/x", c.url)),
              (Endpoint{std::string(c.host), 8088, false}));
  }
}

TEST(ParseBoolText, Cases) {
  struct Case {
    std::string_view in;
    std::optional<bool> expected;
  };
  // Blanks, a no-break space included, are trimmed and case is ignored; only true, false, 1 and 0
  // count, so yes, 01 and blank text give no value.
  const Case cases[] = {
      {" TRUE\t", true}, {"True", true}, {"1", true}, {"false", false}, {"FaLsE", false}, {"0", false},
      {"yes", {}},       {"", {}},       {"01", {}},  {"true1", {}},    {"  ", {}},       {"\u00A0 0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bool_text(c.in), c.expected) << c.in;
}

}  // namespace
}  // namespace tvm::base
