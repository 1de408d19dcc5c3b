#pragma once
// A parsed JSON document. nlohmann::json's default object keeps its members in
// byte order of their names, which is the order every document of the system
// is visited and written in; when a name repeats, the last occurrence wins.
// Documents are parsed by our own reader (same limits, numbers and error texts
// as the record readers) and written by our own writer (float form, no throw
// on bad UTF-8).

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "records/json/error.h"
#include "records/json/writer.h"

namespace tvm::records::json {

using Document = nlohmann::json;

class TextReader;
struct Number;

ReadResult<Document> parse_document(std::string_view text);
std::string write_document(const Document& doc, Layout layout = Layout::Compact);
void write_document(Writer& w, const Document& doc);

// Reads one value at the reader's cursor into a document (depth limited).
void read_document_value(TextReader& r, Document& out);

// The member `key` of an object, or null when the value is not an object or
// has no such member.
const Document* find_member(const Document& value, std::string_view key);

// What a data error names as the value met.
Unexpected unexpected_of(const Document& doc);
// The value of a number document as the reader would have produced it.
Number number_of(const Document& doc);

// Raises a data error of a reader over a parsed value (no position, no path).
[[noreturn]] void fail_document(std::string message);

}  // namespace tvm::records::json
