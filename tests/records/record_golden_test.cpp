// One golden text per record, walked by one table: each golden reads without
// error and writes back to the same bytes, through every family the record
// has (its file text, the parsed-value form of the agent link and the import,
// the request body). A member the reader drops, misreads or writes in another
// place, order or number form breaks the bytes. Each golden sets its members
// away from their defaults, so a member read into the wrong field shows too.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "record_test_util.h"
#include "records/agent.h"
#include "records/config.h"
#include "records/live.h"
#include "records/room.h"

namespace {

using namespace tvm::records;
using tvm::records::testing::parse;
using tvm::records::testing::read_golden;

// A text in, the record written back in the golden's own form out; or the
// reader's error.
using Pass = std::function<std::string(const std::string&)>;

template <class T>
using TextRead = std::function<json::ReadResult<T>(std::string_view)>;
template <class T>
using Write = std::function<std::string(const T&)>;

template <class T, class Written>
std::string written_or_error(const json::ReadResult<T>& r, const Written& write) {
  return r.ok() ? write(*r) : "error: " + r.error().text();
}

struct Golden {
  const char* file;
  Pass read;           // the golden's own family
  Pass through_value;  // read, written as a value, sent as text, read back from it
  Pass through_body;   // read as a request body; empty where the record is none
};

template <class T>
json::Document as_document(const T& record) {
  return json::to_document(record);
}

// A record kept as an indented or compact text (config.json, agent.json, the
// agent's status reply) that also travels as a parsed value.
template <class T>
Golden text_golden(const char* file, TextRead<T> read, Write<T> write,
                   std::function<json::ReadResult<T>(const json::Document&)> read_value,
                   std::function<json::Document(const T&)> to_value, TextRead<T> read_body) {
  Golden g{file, nullptr, nullptr, nullptr};
  g.read = [read, write](const std::string& text) { return written_or_error(read(text), write); };
  if (read_value) {
    g.through_value = [read, write, read_value, to_value](const std::string& text) {
      auto first = read(text);
      if (!first.ok()) return "error: " + first.error().text();
      // The record's value and the value written straight as text agree.
      const std::string sent = json::write_document(to_value(*first));
      if (sent != json::write_value(*first)) return "value forms differ: " + sent;
      return written_or_error(read_value(parse(sent)), write);
    };
  }
  if (read_body) {
    g.through_body = [read_body, write](const std::string& text) {
      return written_or_error(read_body(text), write);
    };
  }
  return g;
}

std::string write_agent_status_text(const AgentStatus& s) {
  std::string out;
  write_agent_status_json(out, s);
  return out;
}

json::ReadResult<AgentStatus> read_agent_status_document(const json::Document& value) {
  auto r = read_agent_status_value(value);
  if (!r.ok()) return r.error();
  return r->value_or(AgentStatus{});
}

std::string write_room_text(const Room& room) {
  return json::write_text(room);
}

// The live sample exists only as a parsed value: its golden is the compact
// text the agent sends, members in byte order.
Golden sample_golden() {
  Golden g{"sample.json", nullptr, nullptr, nullptr};
  g.read = [](const std::string& text) {
    return written_or_error(read_sample(parse(text)), [](const Sample& s) { return json::write_value(s); });
  };
  g.through_value = [](const std::string& text) {
    auto first = read_sample(parse(text));
    if (!first.ok()) return "error: " + first.error().text();
    return written_or_error(read_sample(write_sample(*first)),
                            [](const Sample& s) { return json::write_document(write_sample(s)); });
  };
  return g;
}

const Golden& golden(std::string_view file) {
  static const Golden kGoldens[] = {
      text_golden<Config>("config_defaults.json", read_config_json, write_config_json, read_config_value,
                          as_document<Config>, {}),
      text_golden<Config>("config.json", read_config_json, write_config_json, read_config_value,
                          as_document<Config>, {}),
      text_golden<Room>("room.json", read_room_json, write_room_text, read_room, as_document<Room>,
                        read_room_body),
      text_golden<AgentConfig>("agent_config.json", read_agent_config_json, write_agent_config_json, {}, {},
                               {}),
      text_golden<AgentStatus>("agent_status.json", read_agent_status_json, write_agent_status_text,
                               read_agent_status_document, write_agent_status, {}),
      sample_golden(),
  };
  for (const Golden& g : kGoldens) {
    if (file == g.file) return g;
  }
  ADD_FAILURE() << "no golden named " << file;
  return kGoldens[0];
}

constexpr const char* kFiles[] = {"config_defaults.json", "config.json",       "room.json",
                                  "agent_config.json",    "agent_status.json", "sample.json"};

TEST(RecordGolden, EachGoldenReadsAndWritesBackTheSameBytes) {
  for (const char* file : kFiles) {
    SCOPED_TRACE(file);
    const Golden& g = golden(file);
    const std::string text = read_golden(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(g.read(text), text);
    if (g.through_value) {
      EXPECT_EQ(g.through_value(text), text);
    }
    if (g.through_body) {
      EXPECT_EQ(g.through_body(text), text);
    }
  }
}

// One member of a golden spoiled: the error names what the record expects
// there, and, in a text family, where in the file it stands.
TEST(RecordGolden, ASpoiledMemberFailsWithItsOwnError) {
  struct Spoil {
    const char* file;
    const char* from;
    const char* to;
    const char* expected;
  };
  const Spoil spoils[] = {
      {"room.json", R"("port": 4455)", R"("port": 65536)",
       "invalid value: integer `65536`, expected u16 at line 6 column 15"},
      {"room.json", R"("channel": 255)", R"("channel": 256)",
       "invalid value: integer `256`, expected u8 at line 42 column 20"},
      {"room.json", R"("via": "agent")", R"("via": null)",
       "invalid type: null, expected a string at line 51 column 13"},
      {"config.json", R"("pollMs": 18446744073709551615)", R"("pollMs": 18446744073709551616)",
       "invalid value: integer `18446744073709551616`, expected u64 at line 112 column 34"},
      {"config.json", R"("cols": 0)", R"("cols": 0, "cols": 1)",
       "duplicate field `cols` at line 14 column 21"},
      {"config_defaults.json", R"("srt": false)", "\"srt\": \"n\xC3\xA3o\"",
       "invalid type: string \"n\xC3\xA3o\", expected a boolean at line 11 column 19"},
      {"agent_config.json", R"("obsPort": 1)", R"("obsPort": "1")",
       "invalid type: string \"1\", expected u16 at line 11 column 16"},
      {"agent_config.json", R"("watch": [)", R"("watch": 7, "x": [)",
       "invalid type: integer `7`, expected a sequence at line 17 column 12"},
      {"agent_status.json", R"("batteryPct":87)", R"("batteryPct":256)",
       "invalid value: integer `256`, expected u8 at line 1 column 574"},
      {"agent_status.json", R"("modifiedAgoS":2)", R"("modifiedAgoS":-2)",
       "invalid value: integer `-2`, expected u64 at line 1 column 347"},
      {"sample.json", R"("latencyMs":37)", R"("latencyMs":-37)",
       "invalid value: integer `-37`, expected u64"},
      {"sample.json", R"("streamChannels":[[1,true])", R"("streamChannels":[[1,true,1])",
       "invalid length 3, expected fewer elements in array"},
  };
  for (const Spoil& s : spoils) {
    SCOPED_TRACE(std::string(s.file) + ": " + s.to);
    std::string text = read_golden(s.file);
    const auto at = text.find(s.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string_view(s.from).size(), s.to);
    EXPECT_EQ(golden(s.file).read(text), std::string("error: ") + s.expected);
  }
}

}  // namespace
