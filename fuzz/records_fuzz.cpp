// Fuzz target for the record readers that face outside input: config.json and
// agent.json as text, the agent's status reply, request bodies with key paths,
// and an agent-link sample as a parsed document. Each reader returns a record
// or exactly one error; whatever it read must write and read back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/agent.h"
#include "records/config.h"
#include "records/live.h"
#include "records/requests.h"

namespace json = tvm::records::json;
using namespace tvm::records;

namespace {

template <class T>
void text_round_trip(std::string_view text) {
  auto r = json::read_text<T>(text);
  if (!r.ok()) {
    (void)r.error().text();
    return;
  }
  if (!json::read_text<T>(json::write_text(*r)).ok()) __builtin_trap();
}

template <class T>
void body(std::string_view text) {
  BodyRequest req;
  req.content_type = "application/json";
  req.body = text;
  auto r = read_request_body<T>(req);
  if (!r.ok()) (void)r.error().error.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  text_round_trip<Config>(text);
  text_round_trip<AgentConfig>(text);
  text_round_trip<AgentStatus>(text);
  body<RoomReq>(text);
  body<BulkReq>(text);
  body<SettingsReq>(text);
  if (auto doc = json::parse_document(text); doc.ok()) {
    if (auto s = read_sample(*doc); s.ok()) {
      if (!read_sample(write_sample(*s)).ok()) __builtin_trap();
    }
  }
  return 0;
}
