// POST /api/settings: the settings replaced from the request, the numbers
// held in range, the credentials kept, given apart or stored in their slow
// salted form, and the login sessions ended by a new password.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/password_hash.h"
#include "records/config.h"
#include "server/api_test_util.h"
#include "server/settings_routes.h"

namespace tvm::server {
namespace {

using testing::ApiTest;

// Drives POST /api/settings through the fixture's route table and checks both the JSON answer and
// what the shared config holds afterwards. SetUp swaps the state's password hasher for a
// one-iteration form before the table is served, so each saved password can be verified quickly
// with base::check_password. The hasher it replaced is kept for the one test of the full-cost
// form. stored reads a copy of the current settings, store edits them in place between cases, and
// save wraps the given members in braces and posts them.
class SettingsApiTest : public ApiTest {
 protected:
  // The real form costs a quarter of a second on purpose; the same form with
  // one iteration keeps the tests quick.
  void SetUp() override {
    ApiTest::SetUp();
    // set_hasher hands back the hasher it replaces. The fixed salt and the count of 1 reappear in
    // the stored text as the "pbkdf2-sha256$1$" prefix that the password tests look for.
    previous_hasher_ = state_->logins.set_hasher(
        [](std::string_view password) { return base::hash_password_with(password, "sal", 1); });
    // The table is served only after the swap, so no request reaches the route before the quick
    // form is in place.
    serve_table();
  }

  records::Settings stored() const { return state_->config.copy().settings; }
  void store(const std::function<void(records::Settings&)>& change) {
    state_->config.update([&](records::Config& config) { change(config.settings); });
  }
  std::optional<net::testing::RawResponse> save(std::string_view members) {
    // The doubled braces are fmt's literal braces: members "\"a\":1" are posted as {"a":1}.
    return post_json("/api/settings", fmt::format("{{{}}}", members));
  }

  // The state's own hasher, put aside by SetUp.
  hub::PasswordHasher previous_hasher_;
};

// Each `settings` record against the defaults with the change the route makes.
TEST_F(SettingsApiTest, NumbersAreHeldInTheirRanges) {
  struct Case {
    std::string settings;
    std::function<void(records::Settings&)> expect;
  };
  // Traced ranges: a port of 0, 80 or 1023 falls back to 8765, while 1024 and 65535 are kept.
  // pollMs 100 becomes 500 and 60000 becomes 10000. previewMs 60000 becomes 30000, and so does
  // 2^64−1 rather than wrapping. Texts are kept as sent, blanks and empties included.
  const Case cases[] = {
      {R"({"port":80})", [](records::Settings& s) { s.port = 8765; }},
      {R"({"port":0})", [](records::Settings& s) { s.port = 8765; }},
      {R"({"port":1023})", [](records::Settings& s) { s.port = 8765; }},
      {R"({"port":1024})", [](records::Settings& s) { s.port = 1024; }},
      {R"({"port":65535})", [](records::Settings& s) { s.port = 65535; }},
      {R"({"pollMs":100})", [](records::Settings& s) { s.pollMs = 500; }},
      {R"({"pollMs":60000})", [](records::Settings& s) { s.pollMs = 10000; }},
      {R"({"pollMs":2500})", [](records::Settings& s) { s.pollMs = 2500; }},
      {R"({"previewMs":100})", [](records::Settings& s) { s.previewMs = 500; }},
      {R"({"previewMs":60000})", [](records::Settings& s) { s.previewMs = 30000; }},
      {R"({"previewMs":18446744073709551615})", [](records::Settings& s) { s.previewMs = 30000; }},
      {R"({"webhookUrl":" x ","telegramChat":" 1 ","scanRanges":"","operator":""})",
       [](records::Settings& s) {
         s.webhookUrl = " x ";
         s.telegramChat = " 1 ";
         s.scanRanges = "";
         s.operator_ = "";
       }},
      {R"({"sound":false,"firstRunDone":true,"acceptAgents":false,"autoAcceptAgents":true})",
       [](records::Settings& s) {
         s.sound = false;
         s.firstRunDone = true;
         s.acceptAgents = false;
         s.autoAcceptAgents = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Only the named members are sent, and the expectation starts from defaults. A port of 1024
    // saved by an earlier case must therefore be back at 8765 in the next one, which shows the
    // route replaces the record rather than merging it.
    const auto answer = save(R"("settings":)" + c.settings);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    records::Settings expected;
    c.expect(expected);
    EXPECT_EQ(stored(), expected);
  }
}

TEST_F(SettingsApiTest, ShortPasswordIsRefusedAndChangesNothing) {
  const records::Settings before = stored();
  // Each password is under six bytes, so each is refused with 400, and the valid sound member in
  // the same request is not applied either.
  for (const std::string_view password : {"12345", "a", "\xC3\xA7\xC3\xA7"}) {  // "çç": 4 bytes
    SCOPED_TRACE(password);
    const auto answer =
        save(fmt::format(R"("settings":{{"sound":false}},"newRemotePassword":"{}")", password));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, R"({"error":"a senha de acesso remoto precisa de 6+ caracteres","ok":false})");
  }
  // Three refusals leave the settings as they were, write no audit row and never create the config
  // file.
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(audit().empty());
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

// Six bytes are enough, whatever the characters; blanks are part of the
// password; only the salted slow form is stored, never the password or its
// bare digest.
TEST_F(SettingsApiTest, NewPasswordIsStoredInItsSaltedForm) {
  struct Case {
    std::string password;
    // A near miss that must fail the check: one byte short, the same letters without accents, or
    // the same text with its outer blanks trimmed.
    std::string other;
  };
  const Case cases[] = {
      {"123456", "12345"},
      {"\xC3\xA7\xC3\xA3\xC3\xA9", "cae"},  // three characters, six bytes
      {" abc d ", "abc d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const auto answer =
        save(fmt::format(R"("settings":{{"remoteAccess":true}},"newRemotePassword":"{}")", c.password));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"ok":true,"remoteAccess":true,"restartRequired":true})");
    const std::string hash = stored().remotePasswordHash;
    EXPECT_TRUE(hash.starts_with("pbkdf2-sha256$1$")) << hash;
    EXPECT_EQ(hash.find(c.password), std::string::npos);
    // The bare digest is sha256 of "zrt:" followed by the password; the stored form must differ
    // from it.
    EXPECT_NE(hash, base::sha256_hex("zrt:" + c.password));
    EXPECT_EQ(base::check_password(c.password, hash), base::PasswordMatch::kYes);
    EXPECT_EQ(base::check_password(c.other, hash), base::PasswordMatch::kNo);
    // Turns access off again so each case switches it on from off, as the first case did.
    store([](records::Settings& s) { s.remoteAccess = false; });
  }
  // The whole config file as written to disk; the blank-padded password must not appear in it as
  // plain text.
  const std::string saved = [&] {
    std::ifstream in(config_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_EQ(saved.find(" abc d "), std::string::npos);
}

// What the route stores outside the tests: the full-cost salted form, a new
// salt each time.
TEST_F(SettingsApiTest, DefaultFormIsTheFullCostSaltedOne) {
  const std::string first = previous_hasher_("123456");
  EXPECT_TRUE(first.starts_with(fmt::format("pbkdf2-sha256${}$", base::kPasswordHashIterations))) << first;
  EXPECT_EQ(base::check_password("123456", first), base::PasswordMatch::kYes);
  // A second call on the same password gives a different text because the salt is new each time.
  EXPECT_NE(previous_hasher_("123456"), first);
}

TEST_F(SettingsApiTest, RemoteAccessNeedsAStoredPassword) {
  // An empty new password cannot turn access on. Access stays off, so nothing needing a restart
  // changed and restartRequired is false.
  const auto without = save(R"("settings":{"remoteAccess":true},"newRemotePassword":"")");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->body, R"({"ok":true,"remoteAccess":false,"restartRequired":false})");
  EXPECT_FALSE(stored().remoteAccess);
  EXPECT_TRUE(stored().remotePasswordHash.empty());

  // An empty text or null keeps the stored password: this route cannot clear it.
  store([](records::Settings& s) { s.remotePasswordHash = "pbkdf2-sha256$1$00$00"; });
  // The three cases are an empty text, null, and no member at all. The empty remotePasswordHash
  // inside settings is ignored as well, so the hash cannot be set through settings.
  for (const std::string_view extra : {R"(,"newRemotePassword":"")", R"(,"newRemotePassword":null)", ""}) {
    SCOPED_TRACE(extra);
    const auto kept =
        save(fmt::format(R"("settings":{{"remoteAccess":true,"remotePasswordHash":""}}{})", extra));
    ASSERT_TRUE(kept);
    EXPECT_EQ(stored().remotePasswordHash, "pbkdf2-sha256$1$00$00");
    EXPECT_TRUE(stored().remoteAccess);
  }
}

TEST_F(SettingsApiTest, TelegramTokenAndPairingKeyAreKeptOrGivenApart) {
  struct Case {
    std::string members;
    std::string token;
    std::string key;
  };
  // The token inside settings is ignored. At the top level, null keeps the stored token, " 123:abc
  // " is stored trimmed and an empty text clears it. An empty or blank agentKey keeps "CHAVE",
  // while any other key is stored with its blanks.
  const Case cases[] = {
      {R"("settings":{"telegramToken":"de-dentro","agentKey":""})", "guardado", "CHAVE"},
      {R"("settings":{"agentKey":"   "},"telegramToken":null)", "guardado", "CHAVE"},
      {R"("settings":{"agentKey":" nova "},"telegramToken":" 123:abc ")", "123:abc", " nova "},
      {R"("settings":{},"telegramToken":"")", "", "CHAVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // Restored before every case because some cases change both values.
    store([](records::Settings& s) {
      s.telegramToken = "guardado";
      s.agentKey = "CHAVE";
    });
    const auto answer = save(c.members);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(stored().telegramToken, c.token);
    EXPECT_EQ(stored().agentKey, c.key);
  }
}

TEST_F(SettingsApiTest, RestartIsRequiredForPortAccessAndAgents) {
  struct Case {
    std::string settings;
    bool restart;
  };
  const Case cases[] = {
      {R"({"sound":false})", false},       {R"({"port":9000})", true},
      {R"({"port":80})", false},  // stored as 8765, the port in place
      {R"({"acceptAgents":false})", true}, {R"({"remoteAccess":true})", false},  // no password: stays off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Starting from defaults: port 80 is stored as the default 8765 already in place, so it asks
    // for no restart, while turning acceptAgents off does.
    store([](records::Settings& s) { s = records::Settings(); });
    const auto answer = save(R"("settings":)" + c.settings);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body,
              fmt::format(R"({{"ok":true,"remoteAccess":false,"restartRequired":{}}})", c.restart));
  }
}

TEST_F(SettingsApiTest, AuditRowIsSignedByTheNewOperatorName) {
  const auto answer = save(R"("settings":{"operator":"Beatriz"})");
  ASSERT_TRUE(answer);
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  // The actor is the operator name sent in this same request, not the empty one stored before it.
  EXPECT_EQ(rows[0].actor, "Beatriz");
  EXPECT_EQ(rows[0].action, "sistema");
  EXPECT_EQ(rows[0].detail, "configura\u00e7\u00f5es do sistema alteradas");
}

TEST_F(SettingsApiTest, NewPasswordEndsEveryLoginSession) {
  const auto now = std::chrono::steady_clock::now();
  state_->sessions.add("sessao-1", now);
  state_->sessions.add("sessao-2", now);
  ASSERT_TRUE(save(R"("settings":{"sound":false},"newRemotePassword":null)"));
  // A null password leaves existing sessions alive.
  EXPECT_TRUE(state_->sessions.created("sessao-1"));

  ASSERT_TRUE(save(R"("settings":{"remoteAccess":true},"newRemotePassword":"nova-senha")"));
  // A new password ends both sessions, including one added before any earlier save.
  EXPECT_FALSE(state_->sessions.created("sessao-1"));
  EXPECT_FALSE(state_->sessions.created("sessao-2"));
}

TEST_F(SettingsApiTest, BodyWithoutSettingsIsRefused) {
  const auto answer = post_json("/api/settings", R"({"newRemotePassword":"123456"})");
  ASSERT_TRUE(answer);
  // Without a settings member the body is refused as a whole, so the valid password in it is
  // neither stored nor audited.
  EXPECT_EQ(answer->status, 422);
  EXPECT_NE(answer->body.find("missing field `settings`"), std::string::npos) << answer->body;
  EXPECT_TRUE(stored().remotePasswordHash.empty());
  EXPECT_TRUE(audit().empty());
}

}  // namespace
}  // namespace tvm::server
