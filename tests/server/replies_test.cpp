// What every handler shares: the reply shapes, the acting operator, the
// refusals of a body or path parameter that cannot be taken, and the common
// sequence of a configuration change.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/audit.h"
#include "hub/central_state.h"
#include "hub/history_db.h"
#include "hub/history_test_util.h"
#include "records/requests.h"
#include "runtime/runtime_test_util.h"
#include "server/replies.h"

namespace tvm::server {
namespace {

namespace json = records::json;

// Every plain-text refusal is compared against this exact value, charset included, so a refusal
// sent as JSON or without the charset fails the checks.
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// Builds a POST to /api/mode whose path and target match; a missing content_type leaves the header
// out entirely, which take_ack_body treats differently from a header that is present but not JSON.
net::Request post(std::optional<std::string> content_type, std::string body) {
  net::Request request;
  request.method = "POST";
  request.path = request.target = "/api/mode";
  if (content_type) request.headers.emplace_back("Content-Type", *content_type);
  request.body = std::move(body);
  return request;
}

// {"mode":"aaa..."} of exactly `size` bytes.
std::string mode_body_of_size(std::size_t size) {
  // The frame is the 11 bytes of the member with an empty string, so the filler is size minus 11
  // letters and size must be at least 11; for size 15 the body is {"mode":"aaaa"}.
  const std::string frame = R"({"mode":""})";
  std::string body = R"({"mode":")" + std::string(size - frame.size(), 'a') + R"("})";
  // Checks the arithmetic above, so a wrong frame length shows up here rather than as a misleading
  // limit case below.
  EXPECT_EQ(body.size(), size);
  return body;
}

// One take_body attempt: with status 200 the body must be taken and `text` is the mode read from
// it; any other status is a refusal whose body must equal `text` exactly.
struct RefusalCase {
  std::string_view name;
  std::optional<std::string> content_type;
  std::string body;
  int status;  // 200: taken
  std::string text;
};

// The table walks the refusal order: 415 for a missing or non-JSON Content-Type (a `+json` suffix
// and a charset parameter pass, `jsonx` does not), 400 for text that is not JSON, 422 for JSON of
// the wrong shape, and 413 past kBodyLimit. The limit is inclusive: a body of exactly kBodyLimit
// bytes is taken with a mode of kBodyLimit - 11 letters, and one byte more is refused. An array is
// read positionally and unknown members are ignored, while a repeated member is refused.
TEST(TakeBody, RefusalsCarryStatusAndExactText) {
  const std::string json = "application/json";
  const RefusalCase cases[] = {
      {"no content type", std::nullopt, R"({"mode":"demo"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"plain text", "text/plain", R"({"mode":"demo"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"json look-alike", "application/jsonx", R"({"mode":"demo"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"json", json, R"({"mode":"demo"})", 200, "demo"},
      {"json with charset", "application/json; charset=utf-8", R"({"mode":"demo"})", 200, "demo"},
      {"json suffix", "application/vnd.tvm+json", R"({"mode":"real"})", 200, "real"},
      {"array form", json, R"(["demo"])", 200, "demo"},
      {"unknown member ignored", json, R"({"mode":"demo","x":1})", 200, "demo"},
      {"empty body", json, "", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 1"},
      {"cut short", json, R"({"mode":)", 400,
       "Failed to parse the request body as JSON: mode: EOF while parsing a value at line 1 column 8"},
      {"trailing text", json, R"({"mode":"demo"} x)", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 17"},
      {"wrong type", json, R"({"mode": 5})", 422,
       "Failed to deserialize the JSON body into the target type: mode: invalid type: integer `5`, expected "
       "a "
       "string at line 1 column 10"},
      {"missing field", json, "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `mode` at line 1 column 2"},
      {"duplicate field", json, R"({"mode":"a","mode":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `mode` at line 1 column "
       "18"},
      {"exactly the limit", json, mode_body_of_size(kBodyLimit), 200, std::string(kBodyLimit - 11, 'a')},
      {"one byte past the limit", json, mode_body_of_size(kBodyLimit + 1), 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is parsed into records::ModeReq, read here through its string member `mode`.
    const auto taken = take_body<records::ModeReq>(post(c.content_type, c.body));
    if (c.status == 200) {
      // On an unexpected refusal the streamed refusal body shows the reason in the failure output.
      ASSERT_TRUE(taken.ok()) << taken.error().body;
      EXPECT_TRUE(taken->mode == c.text);
      continue;
    }
    // Refusals are checked for status, plain-text type and exact text, so any change of wording in
    // the replies breaks these cases.
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().status, c.status);
    EXPECT_EQ(taken.error().header("Content-Type"), kPlain);
    EXPECT_EQ(taken.error().body, c.text);
  }
}

// The acknowledgement reads nothing without a Content-Type (a bare POST from
// the dashboard); a header that is there must still be JSON.
TEST(TakeBody, AcknowledgementWithoutContentTypeNamesNoActor) {
  // With no Content-Type and an empty body the result is taken but empty, meaning no actor was
  // named.
  const auto bare = take_ack_body(post(std::nullopt, ""));
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->has_value());

  const auto named = take_ack_body(post("application/json", R"({"by":"Ana"})"));
  ASSERT_TRUE(named.ok());
  ASSERT_TRUE(named->has_value());
  EXPECT_EQ((*named)->by, "Ana");

  // A Content-Type that is present but not JSON is still refused with 415, even though the body
  // itself is valid JSON.
  const auto plain = take_ack_body(post("text/plain", R"({"by":"Ana"})"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().status, 415);

  const auto broken = take_ack_body(post("application/json", "{"));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().status, 400);

  // The size limit holds even without a Content-Type: kBodyLimit + 1 spaces are refused with 413
  // instead of being passed over like the empty bare body.
  const auto oversized = take_ack_body(post(std::nullopt, std::string(kBodyLimit + 1, ' ')));
  ASSERT_FALSE(oversized.ok());
  EXPECT_EQ(oversized.error().status, 413);
}

// Each case's text as the path's "id": its number when `value` holds one,
// else a 400 naming the text and the type (and, with `plain`, sent as text).
template <typename T, typename Cases>
void expect_path_numbers(const Cases& cases, const std::string& type, bool plain) {
  // Each case runs as its own request whose only path parameter is "id".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    net::Request request;
    request.params["id"] = c.text;
    // The type name passed here appears verbatim in the refusal text, so it is given per call
    // ("u32", "i64") rather than derived from T.
    const auto taken = take_path_number<T>(request, "id", type);
    if (c.value) {
      ASSERT_TRUE(taken.ok());
      EXPECT_EQ(*taken, *c.value);
      continue;
    }
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().status, 400);
    // Only callers passing `plain` have the Content-Type checked; the i64 table below passes
    // false, so its refusals are checked for status and text alone.
    if (plain) {
      EXPECT_EQ(taken.error().header("Content-Type"), kPlain);
    }
    // The text is quoted as received, sign and blanks included, for example "Invalid URL: Cannot
    // parse `+1` to a `u32`".
    EXPECT_EQ(taken.error().body, "Invalid URL: Cannot parse `" + c.text + "` to a `" + type + "`");
  }
}

// The unsigned parse takes bare decimal digits only: 4294967295 is the largest value taken and one
// more is refused as overflow, while any sign, a leading blank or trailing text is refused.
TEST(TakePathNumber, RefusesWhatIsNotANumberOfTheType) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {"7", 7u},           {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-1", std::nullopt},
      {"x", std::nullopt}, {"1x", std::nullopt},        {"+1", std::nullopt},         {" 1", std::nullopt},
  };
  expect_path_numbers<std::uint32_t>(cases, "u32", true);
}

// A signed id may carry a sign of either kind; the refusal names the text as
// it came.
TEST(TakePathNumber, SignedNumbersTakeALeadingSign) {
  // Unlike the unsigned case, a single leading `+` or `-` is accepted here, and both ends of the
  // 64-bit range are reachable: -9223372036854775808 is taken while +9223372036854775808
  // overflows. A lone sign, two signs of any mix, a blank before the sign or text after the digits
  // is refused.
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"+0", 0},
      {"+9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"+9223372036854775808", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {" +5", std::nullopt},
      {"+5x", std::nullopt},
  };
  expect_path_numbers<std::int64_t>(cases, "i64", false);
}

// reply_ok adds "ok":true only to an object that has no "ok" member; an existing "ok" keeps its
// value, even false, and arrays, strings and null pass unchanged. Output is compact with object
// keys in sorted order, so {"b":1,"a":2} becomes {"a":2,"b":1,"ok":true}.
TEST(ReplyOk, AddsOkOnlyToObjectsWithoutIt) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"ok": false, "x": 1})", R"({"ok":false,"x":1})"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1,"ok":true})"},
      {R"({"path":"r.html","count":2,"acknowledged":true})",
       R"({"acknowledged":true,"count":2,"ok":true,"path":"r.html"})"},
      {"{}", R"({"ok":true})"},
      {"[1,2]", "[1,2]"},
      {R"("texto")", R"("texto")"},
      {"null", "null"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    const auto value = json::parse_document(in);
    ASSERT_TRUE(value.ok());
    const net::Response reply = reply_ok(*value);
    EXPECT_EQ(reply.status, 200);
    // The JSON reply's Content-Type carries no charset, unlike the plain-text refusals.
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, out);
  }
}

TEST(ReplyError, WritesErrorThenOk) {
  const net::Response reply = reply_error(404, "sala \"9\" não encontrada");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, R"({"error":"sala \"9\" não encontrada","ok":false})");
}

// acting_operator trims blanks, Unicode ones included, from `by` and keeps at most 60 characters
// counted as code points: 70 "x" give 60 bytes, 70 two-byte "ç" give 120 bytes. A `by` that is
// absent, empty or blank after trimming yields the stored settings operator untouched.
TEST(ActingOperator, TakesTrimmedByOrTheSettingsOperator) {
  hub::CentralState state;
  // The stored operator is padded with blanks so the cases below show the fallback is returned
  // untrimmed.
  state.config.update([](records::Config& config) { config.settings.operator_ = "  Beto  "; });
  std::string accented;
  // 70 copies of a two-byte letter, 140 bytes, exceed the cap in characters and in bytes alike.
  for (int i = 0; i < 70; ++i) accented += "ç";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"  Ana Paula \t", "Ana Paula"},
      {std::string(70, 'x'), std::string(60, 'x')},
      {accented, accented.substr(0, 120)},  // 60 characters of two bytes
      {"\u00a0Ana\u3000", "Ana"},           // Unicode blanks too
      {"   ", "  Beto  "},                  // the operator name as stored
      {"", "  Beto  "},
      {std::nullopt, "  Beto  "},
  };
  for (const auto& [by, actor] : cases) {
    SCOPED_TRACE(by.value_or("<none>"));
    EXPECT_EQ(acting_operator(state.config, by), actor);
  }
}

// A state with its config.json and history in a folder of its own.
class ConfigChangeTest : public runtime::testing::RuntimeTest {
 protected:
  // Each test's config.json lives in its own temporary folder, so no test reads another's saved
  // file.
  ConfigChangeTest() { use_config_path(dir_.path() / "config.json"); }

  // Replaces state_ with a fresh state bound to `path`, attaches a history database opened with
  // its schema in the same temporary folder, then drains the feed's dirty flag so a later
  // take_dirty reports only what the change under test set.
  void use_config_path(const std::filesystem::path& path) {
    state_ = std::make_shared<hub::CentralState>(path);
    state_->history.attach(hub::testing::open_with_schema(dir_.path() / hub::kHistoryDbFileName));
    (void)state_->feed.take_dirty();
  }

  // Reads back at most 10 audit rows through the state's own history, the same database the change
  // writes to.
  std::vector<hub::AuditEntry> audit() {
    return state_->history.with_db([](hub::HistoryDb& db) { return hub::list_audit(db, 10); });
  }

  // Runs the change_config coroutine to completion and returns its reply, so each test sees the
  // state as left after the whole sequence.
  net::Response change(ConfigEdit edit) { return run(change_config(state_, std::move(edit))); }

  // Declared before state_, so state_ and its open database are destroyed before the temporary
  // folder.
  hub::testing::TempDir dir_;
  std::shared_ptr<hub::CentralState> state_;
};

// An edit that renames the event, echoes the new name in the reply and attaches the given audit
// note; with no note the change writes no audit row.
ConfigEdit rename_event(std::string name, std::optional<AuditNote> note) {
  return [name = std::move(name),
          note = std::move(note)](records::Config& config) -> Expected<ConfigChangeDone, net::Response> {
    config.event.name = name;
    ConfigChangeDone done;
    // Members put into done.reply become the reply body, to which "ok":true is added, as the next
    // test's expected body shows.
    done.reply["name"] = name;
    done.audit = note;
    return done;
  };
}

TEST_F(ConfigChangeTest, ChangeIsSavedAnnouncedMarkedAuditedAndAnswered) {
  // The counter is read first so the test can demand exactly one announcement, not merely some.
  const std::uint64_t announced = state_->config.change_count();
  const net::Response reply =
      change(rename_event("Congresso X", AuditNote{"evento", "regras salvas", std::nullopt}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"name":"Congresso X","ok":true})");

  EXPECT_EQ(state_->config.copy().event.name, "Congresso X");
  // Reads the saved file back to show the change reached disk, not only the live config.
  std::ifstream saved(dir_.path() / "config.json");
  const std::string text{std::istreambuf_iterator<char>(saved), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("Congresso X"), std::string::npos);
  EXPECT_EQ(state_->config.change_count(), announced + 1);
  EXPECT_TRUE(state_->feed.take_dirty());

  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  // The note names no one, so the row takes the fallback operator name.
  EXPECT_EQ(rows[0].actor, "Operador");
  EXPECT_EQ(rows[0].action, "evento");
  EXPECT_EQ(rows[0].detail, "regras salvas");
}

TEST_F(ConfigChangeTest, AuditActorComesFromBy) {
  (void)change(rename_event("Y", AuditNote{"armar", "armado", " Ana "}));
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].actor, "Ana");
}

TEST_F(ConfigChangeTest, ChangeWithoutAuditWritesNoRow) {
  // A change without a note still succeeds; only the audit row is skipped.
  EXPECT_EQ(change(rename_event("Z", std::nullopt)).status, 200);
  EXPECT_TRUE(audit().empty());
}

TEST_F(ConfigChangeTest, RefusedChangeLeavesEverythingAsItWas) {
  // Snapshot of config and counter taken before an edit that refuses without touching its
  // argument.
  const records::Config before = state_->config.copy();
  const std::uint64_t announced = state_->config.change_count();
  // The edit's refusal is passed through as the reply, status and body unchanged.
  const net::Response reply = change([](records::Config&) -> Expected<ConfigChangeDone, net::Response> {
    return reply_error(400, "limite de 64 salas");
  });
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"limite de 64 salas","ok":false})");
  // Nothing of the sequence runs after a refusal: the live config, the counter, the feed flag, the
  // file and the audit all stay as they were.
  EXPECT_TRUE(state_->config.copy() == before);
  EXPECT_EQ(state_->config.change_count(), announced);
  EXPECT_FALSE(state_->feed.take_dirty());
  // The fixture never saves, so the file's absence shows the refused change wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "config.json"));
  EXPECT_TRUE(audit().empty());
}

// config.json cannot be written (its folder is a regular file): the change
// stays live and the failure is logged; the answer is a success for the live
// change that says it was not saved, and why.
class UnsavableConfigTest : public ConfigChangeTest {
 protected:
  // A regular file takes the place of the folder that would hold config.json, so every write of
  // the config fails until make_savable replaces it with a folder.
  UnsavableConfigTest() {
    // Writes one byte so the blocking path exists as a regular file.
    std::ofstream(folder()) << "x";
    // The state built by the base constructor is replaced by one whose config path lies under the
    // blocking file.
    use_config_path(folder() / "config.json");
  }
  std::filesystem::path folder() const { return dir_.path() / "arquivo"; }
  // The folder becomes writable: the disk takes writes again.
  void make_savable() {
    // The blocking file must go first, since a folder cannot be created over it.
    std::filesystem::remove(folder());
    std::filesystem::create_directory(folder());
  }
  // Returns empty text when the file does not exist.
  std::string saved_text() {
    std::ifstream in(folder() / "config.json");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(UnsavableConfigTest, FailedSaveStaysLiveAndSaysItWasNotSaved) {
  const std::uint64_t announced = state_->config.change_count();
  ::testing::internal::CaptureStderr();
  // The save failure does not undo the change: the reply is 200 with the echoed name, "saved":
  // false and the failure's text in "saveError", which must match unsaved_reason and the logged
  // warning.
  const net::Response reply = change(rename_event("W", std::nullopt));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 200);
  const auto body = json::parse_document(reply.body);
  ASSERT_TRUE(body.ok()) << reply.body;
  EXPECT_EQ((*body)["ok"], true);
  EXPECT_EQ((*body)["name"], "W");
  EXPECT_EQ((*body)["saved"], false);
  const std::string reason = (*body)["saveError"].get<std::string>();
  EXPECT_FALSE(reason.empty());
  // The state keeps the same reason, so a later retry can tell that a save is still owed.
  EXPECT_EQ(state_->config.unsaved_reason(), reason);
  EXPECT_EQ(state_->config.copy().event.name, "W");
  // The failed save still counts as one announced change and marks the feed, just as a saved one
  // does.
  EXPECT_EQ(state_->config.change_count(), announced + 1);
  EXPECT_TRUE(state_->feed.take_dirty());
  EXPECT_NE(log.find("[WARN] falha ao salvar config: " + reason), std::string::npos) << log;
}

TEST_F(UnsavableConfigTest, TheNextSuccessfulSaveStoresEverything) {
  (void)change(rename_event("W", std::nullopt));
  // Precondition for what follows: a save is owed.
  ASSERT_TRUE(state_->config.unsaved_reason());
  // Still refused: the retry changes nothing and stays quiet.
  ::testing::internal::CaptureStderr();
  // While the path is still blocked the retry returns false and logs nothing, unlike the first
  // failure, which logged a warning.
  EXPECT_FALSE(state_->config.retry_failed_save());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  struct Case {
    const char* name;
    bool byRetry;  // else by the next change
  };
  // Both ways of settling an owed save are run on the same state, one after the other.
  const std::vector<Case> cases = {{"the retry", true}, {"the next change", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round left a real folder with config.json inside, so remove_all clears both
    // before the blocking file is put back.
    std::filesystem::remove_all(folder());
    std::ofstream(folder()) << "x";
    (void)change(rename_event("W", std::nullopt));
    ASSERT_TRUE(state_->config.unsaved_reason());
    // From here writes succeed, but nothing has been saved yet.
    make_savable();
    if (c.byRetry) {
      EXPECT_TRUE(state_->config.retry_failed_save());
    } else {
      // Changes a different field, so the saved file can hold the name only if the whole live
      // config is written, not just the latest edit.
      const net::Response reply =
          change([](records::Config& config) -> Expected<ConfigChangeDone, net::Response> {
            config.settings.operator_ = "Ana";
            return ConfigChangeDone{};
          });
      // An empty reply object becomes just {"ok":true}.
      EXPECT_EQ(reply.body, R"({"ok":true})");
    }
    // Either way the owed save is settled and the reason cleared.
    EXPECT_FALSE(state_->config.unsaved_reason());
    // The refused change reached the file with the save that succeeded.
    EXPECT_NE(saved_text().find(R"("name": "W")"), std::string::npos) << saved_text();
    EXPECT_TRUE(state_->config.retry_failed_save());  // nothing left to save
  }
}

}  // namespace
}  // namespace tvm::server
