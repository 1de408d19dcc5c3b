// Destination pages: which addresses are asked at all, the YouTube live
// marker against the status, plain pages by their status, network failures,
// the marker found while a large page streams in, and the body cap.

#include "engine/destination_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "engine/stand_in_server.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "runtime/runtime_test_util.h"

namespace tvm::engine {
namespace {

using namespace std::chrono_literals;

// Every check must copy id, name, kind and required through to its result unchanged.
records::Destination destination(std::string kind, std::string url) {
  records::Destination d;
  d.id = "d1";
  d.name = "YouTube principal";
  d.kind = std::move(kind);
  d.url = std::move(url);
  d.required = true;
  return d;
}

class DestinationCheckTest : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    pages_ = std::make_unique<testing::StandInServer>(*runtime_);
    client_ = std::make_unique<net::HttpClient>(runtime_->io_context());
  }
  // The client and server are torn down before the runtime they were built on.
  void TearDown() override {
    client_.reset();
    pages_.reset();
    RuntimeTest::TearDown();
  }

  // Runs the check to completion on the test runtime, using the standard timeout unless one is
  // given.
  records::DestinationState check(std::string kind, std::string url,
                                  std::chrono::milliseconds timeout = kDestinationTimeout) {
    return run(check_destination_page(*client_, destination(std::move(kind), std::move(url)), timeout));
  }

  std::unique_ptr<testing::StandInServer> pages_;
  std::unique_ptr<net::HttpClient> client_;
};

TEST_F(DestinationCheckTest, AddressesThatAreNotWebPagesAreNotAsked) {
  const char* const urls[] = {"",       "HTTP://127.0.0.1/",  " http://127.0.0.1/", "ftp://127.0.0.1/",
                              "http:/", "file:///etc/passwd", "127.0.0.1/x"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    const records::DestinationState got = check("youtube", url);
    EXPECT_EQ(records::word_of(got.state), "unknown");
    EXPECT_EQ(got.detail, "URL não configurada");
    // A timestamp is set even when nothing was asked.
    EXPECT_TRUE(got.checkedAt);
    EXPECT_EQ(got.id, "d1");
    EXPECT_EQ(got.name, "YouTube principal");
    EXPECT_EQ(got.kind, "youtube");
    EXPECT_TRUE(got.required);
  }
  EXPECT_TRUE(pages_->seen().empty());
}

// For youtube pages the live marker wins over the status, as the 404 row shows. "isLive" with a
// space before true does not count. For http pages the marker is ignored: 200 and 302 are
// reachable, while 404 and 503 are errors.
TEST_F(DestinationCheckTest, PagesByKindStatusAndMarker) {
  struct Case {
    const char* kind;
    int status;
    std::string body;
    const char* state;
    const char* detail;
  };
  const Case cases[] = {
      {"youtube", 200, R"({"a":1,"isLiveNow":true})", "on", "ao vivo (página pública)"},
      {"youtube", 404, R"(x"isLive":true,y)", "on", "ao vivo (página pública)"},
      {"youtube", 200, R"({"isLive": true, "isLiveNow":false})", "off", "página acessível, não está ao vivo"},
      {"youtube", 200, "", "off", "página acessível, não está ao vivo"},
      {"youtube", 503, "fora do ar", "error", "HTTP 503"},
      {"http", 200, R"("isLive":true)", "on", "acessível · HTTP 200"},
      {"http", 302, "", "on", "acessível · HTTP 302"},
      {"http", 503, "", "error", "HTTP 503"},
      {"http", 404, "", "error", "HTTP 404"},
  };
  // Each case gets its own path, so no reply overwrites another.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.status) + " " + c.body);
    const std::string path = "/p" + std::to_string(n++);
    pages_->reply(path, net::Response::text(c.status, c.body));
    const records::DestinationState got = check(c.kind, pages_->url(path));
    EXPECT_EQ(records::word_of(got.state), c.state);
    EXPECT_EQ(got.detail, c.detail);
  }
  // Every request carries the browser-like user agent and the Portuguese language preference.
  for (const testing::SeenRequest& r : pages_->seen()) {
    EXPECT_EQ(r.userAgent, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) TarvoVondraMonitor");
    EXPECT_EQ(r.acceptLanguage, "pt-BR,pt;q=0.9");
  }
}

TEST_F(DestinationCheckTest, NetworkFailuresAreErrorsWithTheOperatorsPhrase) {
  // Accepted by the kernel, never answered.
  auto silent = net::bind_listener("127.0.0.1", 0);
  ASSERT_TRUE(silent.ok());
  const records::DestinationState slow =
      check("youtube", "http://127.0.0.1:" + std::to_string(silent->port()) + "/", 200ms);
  EXPECT_EQ(records::word_of(slow.state), "error");
  EXPECT_EQ(slow.detail, "tempo esgotado (sem resposta)");

  // The listener is dropped at the end of the block, leaving a port that refuses connections.
  std::uint16_t closed_port = 0;
  {
    auto closed = net::bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(closed.ok());
    closed_port = closed->port();
  }
  const records::DestinationState refused =
      check("http", "http://127.0.0.1:" + std::to_string(closed_port) + "/");
  EXPECT_EQ(records::word_of(refused.state), "error");
  EXPECT_EQ(refused.detail, "conexão recusada/inacessível");
}

TEST_F(DestinationCheckTest, TheMarkerIsFoundWhileALargePageStreamsInAndTheBodyIsCapped) {
  // Far past curl's 16 KiB pieces, so the page arrives in many of them.
  std::string live(3 * 1024 * 1024, 'a');
  // The marker sits in the middle of the page, far from both ends.
  live.replace(live.size() / 2, 16, R"("isLiveNow":true)");
  pages_->reply("/live", net::Response::text(200, live));
  EXPECT_EQ(records::word_of(check("youtube", pages_->url("/live")).state), "on");

  // Past the cap without a marker: the body counts as empty, the status decides.
  const std::string huge(kDestinationBodyLimit + 1, 'a');
  pages_->reply("/huge", net::Response::text(200, huge));
  EXPECT_EQ(check("youtube", pages_->url("/huge")).detail, "página acessível, não está ao vivo");
  // Over the cap, an error status still reports its code.
  pages_->reply("/huge-gone", net::Response::text(410, huge));
  EXPECT_EQ(check("youtube", pages_->url("/huge-gone")).detail, "HTTP 410");
}

// feed returns whether the marker has been seen in any input so far. A marker split at every
// position is found once its last byte arrives, and stays found afterwards.
TEST(LiveMarkerScannerTest, AMarkerSplitBetweenPiecesStillCounts) {
  const std::string marker = R"("isLiveNow":true)";
  for (std::size_t cut = 0; cut <= marker.size(); ++cut) {
    SCOPED_TRACE(cut);
    LiveMarkerScanner scanner;
    EXPECT_EQ(scanner.feed("<html>" + marker.substr(0, cut)), cut == marker.size());
    EXPECT_TRUE(scanner.feed(marker.substr(cut) + "</html>"));
  }
  // One byte at a time, through a near miss.
  LiveMarkerScanner bytes;
  bool found = false;
  // The near miss "tru" must not stop the later full marker from matching.
  for (const char c : std::string(R"("isLive":tru "isLive":true)")) found = bytes.feed(std::string(1, c));
  EXPECT_TRUE(found);
  LiveMarkerScanner none;
  // A space across the piece boundary breaks the marker, so neither feed finds it.
  EXPECT_FALSE(none.feed(R"("isLive":false "isLiveNow":)"));
  EXPECT_FALSE(none.feed(" true"));
}

}  // namespace
}  // namespace tvm::engine
