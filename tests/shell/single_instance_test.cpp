// The health probe of a central on another data folder: what counts as a
// central's health document, and the probe against servers of each kind.
#include "shell/single_instance.h"
#include "net/raw_http_fixture.h"
#include "net/scoped_environment.h"
#include "runtime/runtime_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tvm::shell {
namespace {

using net::testing::answer_with;
using net::testing::http_answer;
using net::testing::RawHttpFixture;

// The health body a central answers with, shared by the parsing and probing tests.
const std::string kHealth = R"({"mode":"tarvo-vondra-monitor","ok":true,"version":"1.1.0"})";

// Only a JSON object whose mode string matches exactly, case included, counts; ok and version are
// not needed, while arrays, bare strings, a numeric mode, HTML and an empty body do not count.
TEST(CentralHealth, OnlyAnObjectWhoseModeIsTheCentralsCounts) {
  struct Case {
    std::string body;
    bool central;
  };
  const std::vector<Case> cases = {
      {kHealth, true},
      {R"({"mode":"tarvo-vondra-monitor"})", true},
      {R"({"mode":"tarvo-vondra-agent"})", false},
      {R"({"mode":"TARVO-VONDRA-MONITOR"})", false},
      {R"({"mode":1})", false},
      {R"({"ok":true})", false},
      {R"(["tarvo-vondra-monitor"])", false},
      {R"("tarvo-vondra-monitor")", false},
      {"<html>ok</html>", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_central_health(c.body), c.central) << c.body;
}

class ProbeTest : public runtime::testing::RuntimeTest {};

TEST_F(ProbeTest, AnswersForACentralWhateverTheStatusAndNeverThroughAProxy) {
  // A proxy from the environment would answer for every port.
  net::testing::ScopedEnvironment env;
  env.set("http_proxy", "http://127.0.0.1:9");
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);
  struct Case {
    std::string answer;
    bool central;
  };
  // A 503 with the central's body still counts, so the body decides and not the status.
  const std::vector<Case> cases = {
      {http_answer(200, kHealth), true},
      {http_answer(503, kHealth), true},
      {http_answer(200, R"({"mode":"outro"})"), false},
      {http_answer(200, "nada"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    RawHttpFixture server(runtime_->io_context(), answer_with(c.answer));
    EXPECT_EQ(run(probe_running_central(server.port())), c.central);
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].target, "/health");
  }
}

TEST_F(ProbeTest, NobodyOnThePortIsNoCentral) {
  std::uint16_t port = 0;
  {
    // The fixture ends with this block, leaving a port that was just bound and is now closed; the
    // probe must then give false.
    RawHttpFixture closed(runtime_->io_context(), answer_with(http_answer(200, kHealth)));
    port = closed.port();
  }
  EXPECT_FALSE(run(probe_running_central(port)));
}

}  // namespace
}  // namespace tvm::shell
