/*
 * Tests apply_agent_settings, which merges a parsed JSON body into a stored AgentConfig and
 * returns the autostart choice on its own. Every case starts from the same stored() config and
 * applies its body. The result is compared with stored() changed only by that case's expect
 * function, so any other member touched fails the case. The returned optional must equal the
 * case's autostart, which is nullopt when the body has none or holds a non-boolean.
 */
#include "agent/agent_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "records/json/document.h"

namespace tvm::agent {
namespace {

using records::AgentConfig;

// A non-empty key, passwords and one watch path, so the cases can show which inputs keep a value
// and which clear it.
AgentConfig stored() {
  AgentConfig config;
  config.agentId = "fixedagentid";
  config.key = "chave";
  config.obsPassword = "obs";
  config.vmixPass = "vmix";
  config.watch = {"/srv/a"};
  return config;
}

TEST(AgentSettings, AppliesMemberByMember) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(AgentConfig&)> expect;  // the change from stored()
    std::optional<bool> autostart;
  };
  // 100 copies of a two-byte character, 200 bytes; the expected 90 copies (180 bytes) show the cut
  // counts characters, not bytes.
  const std::string hundred_dots = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC2\xB7";  // "·"
    return s;
  }();
  std::string ninety_dots;
  for (int i = 0; i < 90; ++i) ninety_dots += "\xC2\xB7";
  std::string twelve = "[";
  // Builds ["/f0",…,"/f11"], twelve paths; only "/f0" to "/f9" survive.
  for (int i = 0; i < 12; ++i) twelve += (i ? ",\"/f" : "\"/f") + std::to_string(i) + "\"";
  twelve += "]";

  // Strings are trimmed. A blank key or empty obsPassword keeps the stored secret, yet vmixUser
  // can be emptied. clearKey true beats a new key. Ports must be numbers from 0 to 65535. pollMs
  // is clamped to 500–10000, but fractions and negatives are ignored. Software takes only an exact
  // lowercase word. watch keeps at most 10 non-blank strings, and an empty list clears it.
  const Case cases[] = {
      {"empty object", "{}", [](AgentConfig&) {}, std::nullopt},
      {"not an object", "[1,2]", [](AgentConfig&) {}, std::nullopt},
      {"central trimmed", R"({"central":"  10.0.0.5:8765 "})",
       [](AgentConfig& c) { c.central = "10.0.0.5:8765"; }, std::nullopt},
      {"central cleared", R"({"central":""})", [](AgentConfig& c) { c.central = ""; }, std::nullopt},
      {"room name cut at 90 characters", "{\"roomName\":\"" + hundred_dots + "\"}",
       [&](AgentConfig& c) { c.roomName = ninety_dots; }, std::nullopt},
      {"software upper case ignored", R"({"software":"OBS"})", [](AgentConfig&) {}, std::nullopt},
      {"software trimmed", R"({"software":"auto "})",
       [](AgentConfig& c) { c.software = records::AgentSoftware::Auto; }, std::nullopt},
      {"software vmix", R"({"software":"vmix"})",
       [](AgentConfig& c) { c.software = records::AgentSoftware::Vmix; }, std::nullopt},
      {"key of spaces keeps the key", R"({"key":"   "})", [](AgentConfig&) {}, std::nullopt},
      {"new key", R"({"key":" nova "})", [](AgentConfig& c) { c.key = "nova"; }, std::nullopt},
      {"clearKey wins over key", R"({"key":"nova","clearKey":true})", [](AgentConfig& c) { c.key = ""; },
       std::nullopt},
      {"clearKey false", R"({"clearKey":false})", [](AgentConfig&) {}, std::nullopt},
      {"empty obs password keeps it", R"({"obsPassword":""})", [](AgentConfig&) {}, std::nullopt},
      {"vmix user emptied", R"({"vmixUser":""})", [](AgentConfig& c) { c.vmixUser = ""; }, std::nullopt},
      {"ports", R"({"obsPort":4456,"vmixTcpPort":0,"vmixHttpPort":65535})",
       [](AgentConfig& c) {
         c.obsPort = 4456;
         c.vmixTcpPort = 0;
         c.vmixHttpPort = 65535;
       },
       std::nullopt},
      {"port out of range ignored", R"({"obsPort":70000})", [](AgentConfig&) {}, std::nullopt},
      {"port as text ignored", R"({"obsPort":"4456"})", [](AgentConfig&) {}, std::nullopt},
      {"pollMs below", R"({"pollMs":100})", [](AgentConfig& c) { c.pollMs = 500; }, std::nullopt},
      {"pollMs above", R"({"pollMs":20000})", [](AgentConfig& c) { c.pollMs = 10000; }, std::nullopt},
      {"pollMs fraction ignored", R"({"pollMs":1500.5})", [](AgentConfig&) {}, std::nullopt},
      {"pollMs negative ignored", R"({"pollMs":-5})", [](AgentConfig&) {}, std::nullopt},
      {"flags", R"({"preview":false,"srtCapture":true})",
       [](AgentConfig& c) {
         c.preview = false;
         c.srtCapture = true;
       },
       std::nullopt},
      {"srtPorts", R"({"srtPorts":" 9000, 9001 "})", [](AgentConfig& c) { c.srtPorts = "9000, 9001"; },
       std::nullopt},
      {"watch keeps the first 10", "{\"watch\":" + twelve + "}",
       [](AgentConfig& c) {
         c.watch.clear();
         for (int i = 0; i < 10; ++i) c.watch.push_back("/f" + std::to_string(i));
       },
       std::nullopt},
      {"watch drops blanks and other types", R"({"watch":[""," ",3," /g "]})",
       [](AgentConfig& c) { c.watch = {"/g"}; }, std::nullopt},
      {"watch as text ignored", R"({"watch":"/h"})", [](AgentConfig&) {}, std::nullopt},
      {"empty watch list clears", R"({"watch":[]})", [](AgentConfig& c) { c.watch.clear(); }, std::nullopt},
      {"autostart on", R"({"autostart":true})", [](AgentConfig&) {}, true},
      {"autostart off", R"({"autostart":false})", [](AgentConfig&) {}, false},
      {"autostart as text ignored", R"({"autostart":"true"})", [](AgentConfig&) {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = records::json::parse_document(c.body);
    ASSERT_TRUE(body.ok());
    // A fresh stored() for each case, so no case sees another's changes.
    AgentConfig config = stored();
    const std::optional<bool> autostart = apply_agent_settings(config, *body);
    AgentConfig expected = stored();
    c.expect(expected);
    // Compares whole configs, so a member changed by mistake also fails.
    EXPECT_EQ(config, expected);
    EXPECT_EQ(autostart, c.autostart);
  }
}

}  // namespace
}  // namespace tvm::agent
