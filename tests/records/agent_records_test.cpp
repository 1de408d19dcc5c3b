// The agent's records: AgentStatus in its text form (GET /agent/status) and
// its value form (inside a Sample), AgentFile alone, the centrals the agent
// found and agent.json.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/token.h"
#include "record_test_util.h"
#include "records/agent.h"

using namespace tvm::records;

namespace {

using tvm::records::testing::Case;
using tvm::records::testing::parse;
using tvm::records::testing::read_golden;

// This collapses a read result into one string, "ok" or the error text, so a case table can
// compare both outcomes with a single EXPECT_EQ.
template <class Result>
std::string outcome(const Result& r) {
  return r.ok() ? "ok" : r.error().text();
}

// This builds a GpuInfo whose members other than the name keep their defaults. It matches what a
// one-element GPU array reads as.
GpuInfo gpu_named(const std::string& name) {
  GpuInfo gpu;
  gpu.name = name;
  return gpu;
}

// The text writer's output for a default AgentStatus lists members in declaration order: agent,
// version, hostname, and so on through srtCapture. Plain figures appear as 0.0 and unset optionals
// as null.
const char kDefaultStatusText[] =
    R"({"agent":"","version":"","hostname":"","cpu":0.0,"mem":0.0,"uptimeS":0,"disks":[],"files":[],)"
    R"("vmixRunning":false,"obsRunning":false,"gpus":[],"netTxMbps":null,"netRxMbps":null,"acOnline":null,)"
    R"("batteryPct":null,"swCpu":null,"srtCapture":null})";
// The value form holds the same 17 members sorted by name byte for byte. acOnline comes first and
// vmixRunning last, unlike the declaration order above.
const char kDefaultStatusValue[] =
    R"({"acOnline":null,"agent":"","batteryPct":null,"cpu":0.0,"disks":[],"files":[],"gpus":[],"hostname":"",)"
    R"("mem":0.0,"netRxMbps":null,"netTxMbps":null,"obsRunning":false,"srtCapture":null,"swCpu":null,"uptimeS":0,)"
    R"("version":"","vmixRunning":false})";

// The golden status: every member away from its default.
AgentStatus busy_status() {
  auto s = read_agent_status_json(read_golden("agent_status.json"));
  EXPECT_TRUE(s.ok()) << s.error().text();
  // When the golden file fails to read, a default status is returned so callers still have a
  // value. The EXPECT above has already recorded the failure.
  return s.ok() ? *s : AgentStatus{};
}

// ---- AgentStatus, text form ------------------------------------------------

TEST(AgentStatusText, EmptyFormsReadAsDefaults) {
  // An empty object, an empty array and an array padded with spaces all mean "no members given".
  for (const char* text : {"{}", "[]", " [ ] "}) {
    auto r = read_agent_status_json(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, AgentStatus{}) << text;
  }
}

// Each position is 1-based and points at the last character of the offending token. In {"cpu":
// null}, the final "l" of null is column 12, and for the duplicate case the second key's closing
// quote is column 31. The 17-element array fills every member in declaration order, so an 18th
// element is reported as trailing characters. A disk array may stop early, while a file array of 5
// exceeds AgentFile's four members.
TEST(AgentStatusText, ReaderCatalogueWithPositions) {
  const Case cases[] = {
      {R"({"cpu": 12})", "ok"},
      {R"({"cpu": null})", "invalid type: null, expected f64 at line 1 column 12"},
      {R"({"uptimeS": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"({"uptimeS": 1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 15"},
      {R"({"batteryPct": 255})", "ok"},
      {R"({"batteryPct": null})", "ok"},
      {R"({"batteryPct": 256})", "invalid value: integer `256`, expected u8 at line 1 column 18"},
      {R"({"batteryPct": -1})", "invalid value: integer `-1`, expected u8 at line 1 column 17"},
      {R"({"batteryPct": 50.5})", "invalid type: floating point `50.5`, expected u8 at line 1 column 19"},
      {R"({"netTxMbps": null, "netTxMbps": 3.5})", "duplicate field `netTxMbps` at line 1 column 31"},
      {R"({"vmixRunning": null})", "invalid type: null, expected a boolean at line 1 column 20"},
      {R"({"hostname": null})", "invalid type: null, expected a string at line 1 column 17"},
      {R"({"acOnline": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 18"},
      {R"({"srtCapture": 1})", "invalid type: integer `1`, expected a string at line 1 column 16"},
      {R"({"disks": null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"disks": [["C:", 1]]})", "ok"},
      {R"({"disks": [{"freeGb": null}]})", "invalid type: null, expected f64 at line 1 column 26"},
      {R"({"files": [5]})", "invalid type: integer `5`, expected struct AgentFile at line 1 column 12"},
      {R"({"files": [["f", "p", 1, 2, 3]]})", "trailing characters at line 1 column 29"},
      {R"({"gpus": [true]})", "invalid type: boolean `true`, expected struct GpuInfo at line 1 column 14"},
      {R"({"gpus": [{"tempC": "hot"}]})", "invalid type: string \"hot\", expected f64 at line 1 column 25"},
      {R"("status")", "invalid type: string \"status\", expected struct AgentStatus at line 1 column 8"},
      {R"(["a","v","h",0,0,0,[],[],false,false,[],null,null,null,null,null,null])", "ok"},
      {R"(["a","v","h",0,0,0,[],[],false,false,[],null,null,null,null,null,null,null])",
       "trailing characters at line 1 column 71"},
      // A foreign member is skipped whatever it holds; names differ by case.
      {R"({"Agent": {"x": [1, {"y": null}]}, "CPU": null, "extra": [[[]]]})", "ok"},
      {R"({"cpu": 1} {})", "trailing characters at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_agent_status_json(c.input)), c.expected) << c.input;
}

TEST(AgentStatusText, ReadsValuesAndShortArrays) {
  auto cpu = read_agent_status_json(R"({"cpu": 12, "batteryPct": 255})");
  ASSERT_TRUE(cpu.ok());
  // The integer 12 reads into a double as 12.0. 255 is the top of the u8 range accepted for
  // batteryPct.
  EXPECT_EQ(cpu->cpu, 12.0);
  EXPECT_EQ(cpu->batteryPct, 255);

  // A two-element array fills only the first two declared members, agent and version. The rest
  // keep their defaults.
  auto two = read_agent_status_json(R"(["tarvo-vondra-agent", "1.1.0"])");
  ASSERT_TRUE(two.ok());
  AgentStatus expected;
  expected.agent = "tarvo-vondra-agent";
  expected.version = "1.1.0";
  EXPECT_EQ(*two, expected);

  // In JSON, "D:\\" is the three characters D, colon and backslash. 931.5 lands in the disk's
  // second member, and the last two stay 0.0.
  auto parts = read_agent_status_json(R"({"gpus": [["RTX"]], "disks": [["D:\\", 931.5]]})");
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->gpus, std::vector<GpuInfo>{gpu_named("RTX")});
  ASSERT_EQ(parts->disks.size(), 1u);
  EXPECT_EQ(parts->disks[0], (AgentDisk{"D:\\", 931.5, 0.0, 0.0}));
}

TEST(AgentStatusText, WritesDeclarationOrder) {
  std::string out;
  // Writing a default status produces the constant above exactly, with no whitespace.
  write_agent_status_json(out, AgentStatus{});
  EXPECT_EQ(out, kDefaultStatusText);

  // Appends to what the buffer holds.
  out = "HTTP body: ";
  // The writer appends to whatever `out` already holds. Its output for the golden status must
  // equal the golden file, which makes read-then-write a byte-exact round trip.
  write_agent_status_json(out, busy_status());
  EXPECT_EQ(out, "HTTP body: " + read_golden("agent_status.json"));
}

// ---- AgentStatus, value form -----------------------------------------------

TEST(AgentStatusValue, Reader) {
  // The value reader returns an optional: a JSON null reads as "no status" rather than as an
  // error.
  auto none = read_agent_status_value(json::Document(nullptr));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto empty = read_agent_status_value(json::Document::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, AgentStatus{});

  // The same text that fails as a reply body reads inside an agent-link
  // message: its parsed value keeps the last occurrence.
  auto twice = read_agent_status_value(parse(R"({"netTxMbps": null, "netTxMbps": 3.5})"));
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ((*twice)->netTxMbps, 3.5);

  // Value-form errors carry no line or column. Arrays that are too long are reported by their
  // length: 18 for AgentStatus's 17 members, 5 for AgentFile's and AgentDisk's 4, and 7 for
  // GpuInfo's 6.
  const Case cases[] = {
      {R"(["a","v","h",0,0,0,[],[],false,false,[],null,null,null,null,null,null,null])",
       "invalid length 18, expected fewer elements in array"},
      {R"({"files": [["f", "p", 1, 2, 3]]})", "invalid length 5, expected fewer elements in array"},
      {R"({"gpus": [["g", 1, 2, 3, 4, 5, 6]]})", "invalid length 7, expected fewer elements in array"},
      {R"({"disks": [["d", 1, 2, 3, 4]]})", "invalid length 5, expected fewer elements in array"},
      {R"({"mem": null})", "invalid type: null, expected f64"},
      {R"({"uptimeS": 1e2})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"batteryPct": 300})", "invalid value: integer `300`, expected u8"},
      {R"("x")", "invalid type: string \"x\", expected struct AgentStatus"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(read_agent_status_value(parse(c.input))), c.expected) << c.input;
}

TEST(AgentStatusValue, WritesByteOrder) {
  // In the value form, GPU members are sorted as well: encoderPct comes first and utilPct last.
  EXPECT_EQ(json::write_document(write_agent_status(AgentStatus{})), kDefaultStatusValue);
  std::string busy = json::write_document(write_agent_status(busy_status()));
  EXPECT_EQ(busy.rfind(R"({"acOnline":false,)", 0), 0u);
  EXPECT_NE(busy.find(R"("gpus":[{"encoderPct":12.5,"memTotalMb":12282.0,"memUsedMb":2048.0,)"
                      R"("name":"NVIDIA RTX 4070","tempC":66.0,"utilPct":35.0}])"),
            std::string::npos);
  EXPECT_TRUE(busy.ends_with(R"(,"version":"1.1.0","vmixRunning":true})")) << busy;
}

// Non-finite numbers have no JSON spelling. The text writer puts 0.0 for plain figures (cpu, mem,
// disk figures) and null for optional ones such as netTxMbps, swCpu and every GPU figure.
TEST(AgentStatusRoundTrip, NonFiniteFiguresStayReadable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  AgentStatus s;
  s.cpu = nan;
  s.mem = inf;
  s.disks = {{"C:\\", nan, -inf, nan}};
  s.gpus = {gpu_named("G")};
  s.gpus[0].utilPct = nan;
  s.gpus[0].tempC = inf;
  s.netTxMbps = nan;
  s.swCpu = -inf;

  std::string text;
  write_agent_status_json(text, s);
  EXPECT_EQ(text,
            R"({"agent":"","version":"","hostname":"","cpu":0.0,"mem":0.0,"uptimeS":0,)"
            R"("disks":[{"mount":"C:\\","totalGb":0.0,"freeGb":0.0,"freePct":0.0}],"files":[],)"
            R"("vmixRunning":false,"obsRunning":false,"gpus":[{"name":"G","utilPct":null,"tempC":null,)"
            R"("memUsedMb":null,"memTotalMb":null,"encoderPct":null}],"netTxMbps":null,"netRxMbps":null,)"
            R"("acOnline":null,"batteryPct":null,"swCpu":null,"srtCapture":null})");
  // Reading back gives the default record apart from the one disk and GPU. A NaN written as 0.0
  // returns as 0.0, and a non-finite optional returns as unset.
  AgentStatus expected;
  expected.disks = {{"C:\\", 0.0, 0.0, 0.0}};
  expected.gpus = {gpu_named("G")};
  auto from_text = read_agent_status_json(text);
  ASSERT_TRUE(from_text.ok()) << from_text.error().text();
  EXPECT_EQ(*from_text, expected);

  json::Document value = write_agent_status(s);
  // The value writer maps the infinite mem to 0.0 and the NaN netTxMbps to null, the same as the
  // text writer.
  EXPECT_EQ(json::write_document(value["mem"]), "0.0");
  EXPECT_TRUE(value["netTxMbps"].is_null());
  auto from_value = read_agent_status_value(parse(json::write_document(value)));
  ASSERT_TRUE(from_value.ok()) << from_value.error().text();
  EXPECT_EQ(*from_value, expected);
}

// ---- AgentFile -------------------------------------------------------------

TEST(AgentFileCodecs, TextAndValueForms) {
  // The size is the largest u64, 18446744073709551615, which must be written and read back
  // exactly. The path contains backslashes and quotes that must be escaped.
  const AgentFile f{"D:\\Rec", "D:\\Rec\\x \"1\".mp4", std::numeric_limits<std::uint64_t>::max(), 0};
  // The leading "[" shows that the writer appends. substr(1) below strips it again before reading.
  std::string out = "[";
  write_agent_file_json(out, f);
  EXPECT_EQ(
      out,
      R"([{"folder":"D:\\Rec","path":"D:\\Rec\\x \"1\".mp4","size":18446744073709551615,"modifiedAgoS":0})");
  EXPECT_EQ(
      json::write_document(write_agent_file(f)),
      R"({"folder":"D:\\Rec","modifiedAgoS":0,"path":"D:\\Rec\\x \"1\".mp4","size":18446744073709551615})");

  auto text = read_agent_file_json(out.substr(1));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, f);
  auto value = read_agent_file_value(write_agent_file(f));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, f);

  // `{"size": -1}` puts the 1 at column 11. A fifth array element is trailing because AgentFile
  // has four members.
  const Case text_cases[] = {
      {"{}", "ok"},
      {R"(["f"])", "ok"},
      {R"({"size": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"path": "a", "path": "b"})", "duplicate field `path` at line 1 column 20"},
      {R"(["f", "p", 1, 2, 3])", "trailing characters at line 1 column 18"},
      {"null", "invalid type: null, expected struct AgentFile at line 1 column 4"},
  };
  for (const auto& c : text_cases) EXPECT_EQ(outcome(read_agent_file_json(c.input)), c.expected) << c.input;
  EXPECT_EQ(outcome(read_agent_file_value(parse(R"(["f", "p", 1, 2, 3])"))),
            "invalid length 5, expected fewer elements in array");
  // The value reader keeps the later "path", so the integer 2 is what gets read and rejected as a
  // string.
  EXPECT_EQ(outcome(read_agent_file_value(parse(R"({"path": "a", "path": 2})"))),
            "invalid type: integer `2`, expected a string");
}

TEST(AgentMemberWriters, GpusAndDisksIntoAnObject) {
  json::Document object = json::Document::object();
  // Each member writer adds its member to an existing object. The result is still written sorted,
  // so "disks" comes before "gpus" even though GPUs were written first.
  write_gpu_info(object, {});
  write_agent_disk(object, {{"/", 1.5, 0.5, 33.3}});
  EXPECT_EQ(json::write_document(object),
            R"({"disks":[{"freeGb":0.5,"freePct":33.3,"mount":"/","totalGb":1.5}],"gpus":[]})");
}

// ---- DiscoveredCentral -----------------------------------------------------

TEST(DiscoveredCentrals, WriterTable) {
  // Each central writes its members sorted (ip, name, port, version), while the list keeps its
  // given order. Ports 0 and 65535 test both ends of the u16 range.
  struct Row {
    const char* what;
    std::vector<DiscoveredCentral> centrals;
    const char* expected;
  };
  const Row rows[] = {
      {"none", {}, "[]"},
      {"one on this machine",
       {{"127.0.0.1", 8765, "Congresso 2025", "1.1.0"}},
       R"([{"ip":"127.0.0.1","name":"Congresso 2025","port":8765,"version":"1.1.0"}])"},
      {"list order kept, texts escaped, port range ends",
       {{"192.168.0.20", 65535, "Sala \"A\" / Audit\u00f3rio\n", ""}, {"10.0.0.5", 0, "", "0.9"}},
       R"([{"ip":"192.168.0.20","name":"Sala \"A\" / Auditório\n","port":65535,"version":""},)"
       R"({"ip":"10.0.0.5","name":"","port":0,"version":"0.9"}])"},
      {"bytes that are not UTF-8 repaired",
       {{"10.0.0.7", 8765,
         "ev\xFF"
         "ento",
         "1.1.0"}},
       "[{\"ip\":\"10.0.0.7\",\"name\":\"ev\xEF\xBF\xBD"
       "ento\",\"port\":8765,\"version\":\"1.1.0\"}]"},
  };
  // In the last row, the invalid byte in the name must be written as the three bytes shown in the
  // expected text rather than passed through raw.
  for (const auto& row : rows) {
    EXPECT_EQ(json::write_document(write_discovered_centrals(row.centrals)), row.expected) << row.what;
  }
}

// ---- AgentConfig -----------------------------------------------------------

void expect_default_apart_from_id(const AgentConfig& c) {
  // The identity is drawn at random, so it is copied from `c`. Everything else must equal a
  // default-constructed AgentConfig.
  AgentConfig expected;
  expected.agentId = c.agentId;
  EXPECT_EQ(c, expected);
  EXPECT_EQ(c.software.word(), "auto");
  EXPECT_EQ(c.vmixTcpPort, 8099);
  EXPECT_EQ(c.vmixHttpPort, 8088);
  EXPECT_EQ(c.obsPort, 4455);
  EXPECT_EQ(c.pollMs, 1000u);
  EXPECT_TRUE(c.preview);
  EXPECT_FALSE(c.srtCapture);
  EXPECT_TRUE(c.watch.empty());
}

// The three inputs give three ids and the two calls to agent_config_defaults give two more. Five
// distinct ids shows that every call draws a new one. The third input begins with two byte-order
// marks and white space, and all of them are skipped.
TEST(AgentConfigRecord, DefaultsDrawAFreshIdentity) {
  std::set<std::string> ids;
  for (const char* text : {"{}", "[]", "\xEF\xBB\xBF\xEF\xBB\xBF \n{}\n"}) {
    auto r = read_agent_config_json(text);
    ASSERT_TRUE(r.ok()) << outcome(r);
    expect_default_apart_from_id(*r);
    // Every id has kAgentIdLength characters, and each character belongs to the token alphabet.
    ASSERT_EQ(r->agentId.size(), kAgentIdLength);
    EXPECT_EQ(r->agentId.find_first_not_of(tvm::base::kTokenAlphabet), std::string::npos);
    ids.insert(r->agentId);
  }
  ids.insert(agent_config_defaults().agentId);
  ids.insert(agent_config_defaults().agentId);
  EXPECT_EQ(ids.size(), 5u);
}

// pollMs accepts 0, but rejects even a whole float such as 1500.0. "ObsPort" differs in case, so
// it is a foreign member and skipped whatever it holds. The 16-element array fills agentId through
// watch in the order of the layout test below, and a 17th element is trailing. The sixth element,
// 65536, is vmixTcpPort and overflows u16.
TEST(AgentConfigRecord, ReaderCatalogue) {
  const Case cases[] = {
      {R"({"pollMs": 0})", "ok"},
      {R"({"pollMs": 1500.0})", "invalid type: floating point `1500.0`, expected u64 at line 1 column 17"},
      {R"({"pollMs": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"obsPort": 65535})", "ok"},
      {R"({"obsPort": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 17"},
      {R"({"obsPort": 4455, "obsPort": 4456})", "duplicate field `obsPort` at line 1 column 27"},
      {R"({"ObsPort": "x", "obsPort": 4456})", "ok"},
      {R"({"watch": null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"watch": []})", "ok"},
      {R"({"watch": ["a", 1]})", "invalid type: integer `1`, expected a string at line 1 column 17"},
      {R"({"preview": "true"})", "invalid type: string \"true\", expected a boolean at line 1 column 18"},
      {R"({"key": null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"(["a", "b", "c", "d", "e", 65536])",
       "invalid value: integer `65536`, expected u16 at line 1 column 31"},
      {R"(["id","","","","auto",1,2,"","",3,"",4,true,false,"",[]])", "ok"},
      {R"(["id","","","","auto",1,2,"","",3,"",4,true,false,"",[],1])",
       "trailing characters at line 1 column 57"},
      {R"({} x)", "trailing characters at line 1 column 4"},
      {"{}\r\n\t ", "ok"},
      {R"("agent")", "invalid type: string \"agent\", expected struct AgentConfig at line 1 column 7"},
      // The byte-order marks count in the position of an error on the first line.
      {"\xEF\xBB\xBF{\"pollMs\": -1}", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {"\xEF\xBB\xBF", "EOF while parsing a value at line 1 column 3"},
      // A mark after white space is not a mark the reader skips.
      {" \xEF\xBB\xBF{}", "expected value at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_agent_config_json(c.input)), c.expected) << c.input;
}

// Only agentId is given, so every other member keeps its default.
TEST(AgentConfigRecord, PartialFormsKeepDefaults) {
  auto id_only = read_agent_config_json(R"({"agentId": "AbCdEfGhJkLmNpQrStUv"})");
  ASSERT_TRUE(id_only.ok());
  EXPECT_EQ(id_only->agentId, "AbCdEfGhJkLmNpQrStUv");
  expect_default_apart_from_id(*id_only);

  // The five elements fill agentId, central, key, roomName and software. The ports after them keep
  // 8099, 8088 and 4455.
  auto five = read_agent_config_json(R"(["id", "10.0.0.5:8765", "chave", "Sala 01", "vmix"])");
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->agentId, "id");
  EXPECT_EQ(five->central, "10.0.0.5:8765");
  EXPECT_EQ(five->key, "chave");
  EXPECT_EQ(five->roomName, "Sala 01");
  EXPECT_EQ(five->software.word(), "vmix");
  EXPECT_EQ(five->vmixTcpPort, 8099);
  EXPECT_EQ(five->vmixHttpPort, 8088);
  EXPECT_EQ(five->obsPort, 4455);
}

// A hand-edited agent.json may name a software outside the set: it loads,
// counts as automatic detection, and a save writes the word back unchanged.
TEST(AgentConfigRecord, SoftwareWordsAreSavedAsTheyWereRead) {
  // This local Case shadows the testing::Case used by the other tables in this file.
  struct Case {
    const char* word;
    std::optional<AgentSoftware> known;
  };
  const Case cases[] = {
      {"auto", AgentSoftware::Auto},
      {"vmix", AgentSoftware::Vmix},
      {"obs", AgentSoftware::Obs},
      {"none", AgentSoftware::None},
      {"xyz", std::nullopt},
      {"VMIX", std::nullopt},
      {"", std::nullopt},
  };
  AgentConfig fresh;
  fresh.agentId = "AbCdEfGhJkLmNpQrStUv";
  // The fresh layout is edited in one place, replacing the value of "software". Each resulting
  // text differs from a real agent.json only in that word.
  const std::string layout = write_agent_config_json(fresh);
  const std::string auto_member = "\"software\": \"auto\"";
  ASSERT_NE(layout.find(auto_member), std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    std::string text = layout;
    text.replace(text.find(auto_member), auto_member.size(), "\"software\": \"" + std::string(c.word) + "\"");
    auto read = read_agent_config_json(text);
    ASSERT_TRUE(read.ok()) << outcome(read);
    // Only the four exact lower-case words are known. "VMIX" and the empty word map to no known
    // software, yet still read successfully.
    EXPECT_EQ(read->software.known(), c.known);
    EXPECT_EQ(read->software.word(), c.word);
    // Writing the read config back must reproduce the edited text byte for byte, unknown word
    // included.
    EXPECT_EQ(write_agent_config_json(*read), text);
  }
}

// agent.json as a fresh agent writes it; with every member set it is the
// golden agent_config.json.
TEST(AgentConfigRecord, AgentJsonLayout) {
  AgentConfig c;
  c.agentId = "AbCdEfGhJkLmNpQrStUv";
  // agent.json uses two-space indentation, declaration order and "\n" line breaks, with no newline
  // after the closing brace.
  EXPECT_EQ(write_agent_config_json(c),
            "{\n"
            "  \"agentId\": \"AbCdEfGhJkLmNpQrStUv\",\n"
            "  \"central\": \"\",\n"
            "  \"key\": \"\",\n"
            "  \"roomName\": \"\",\n"
            "  \"software\": \"auto\",\n"
            "  \"vmixTcpPort\": 8099,\n"
            "  \"vmixHttpPort\": 8088,\n"
            "  \"vmixUser\": \"\",\n"
            "  \"vmixPass\": \"\",\n"
            "  \"obsPort\": 4455,\n"
            "  \"obsPassword\": \"\",\n"
            "  \"pollMs\": 1000,\n"
            "  \"preview\": true,\n"
            "  \"srtCapture\": false,\n"
            "  \"srtPorts\": \"\",\n"
            "  \"watch\": []\n"
            "}");
}

}  // namespace
