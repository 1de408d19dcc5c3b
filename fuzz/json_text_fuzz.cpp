// Fuzz target for the JSON text reader: the document parser, a record read as
// text and as a request body, and the writer on whatever was read. No input,
// however malformed or deep, may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/json.h"

namespace tvm::records {
struct FuzzItem {
  std::string kind;
  std::uint16_t port = 0;
  std::optional<std::string> by;
  std::vector<double> levels;
  std::pair<std::string, std::int32_t> pair;
  json::Document extra;
};
TVM_JSON_RECORD(FuzzItem);
struct FuzzRecord {
  std::uint32_t id = 0;
  std::vector<FuzzItem> items;
  bool flag = false;
};
TVM_JSON_RECORD(FuzzRecord);
}  // namespace tvm::records

using namespace tvm::records;
TVM_JSON_DESCRIBE(FuzzItem, json::RecordKind::Request,
                  json::member<&FuzzItem::kind>("kind", json::Presence::Required),
                  json::member<&FuzzItem::port>("port"),
                  json::member<&FuzzItem::by>("by", json::Presence::Optional),
                  json::member<&FuzzItem::levels>("levels"), json::member<&FuzzItem::pair>("pair"),
                  json::member<&FuzzItem::extra>("extra"))
TVM_JSON_DESCRIBE(FuzzRecord, json::RecordKind::Lenient, json::member<&FuzzRecord::id>("id"),
                  json::member<&FuzzRecord::items>("items"), json::member<&FuzzRecord::flag>("flag"))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = json::parse_document(text); doc.ok()) {
    std::string out = json::write_document(*doc, json::Layout::Pretty);
    // What we write must read back.
    if (!json::parse_document(out).ok()) __builtin_trap();
    (void)json::read_document<FuzzRecord>(*doc);
  } else {
    (void)doc.error().text();
  }
  if (auto rec = json::read_text<FuzzRecord>(text); rec.ok()) {
    if (!json::read_text<FuzzRecord>(json::write_text(*rec)).ok()) __builtin_trap();
  }
  if (auto body = json::read_body<FuzzRecord>(text); !body.ok()) (void)body.error().text();
  return 0;
}
