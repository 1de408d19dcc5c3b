#pragma once
// The JSON engine's public surface: the three reading families and the writers.
//
//  read_text      text with line and column (config.json, agent.json, replies)
//  read_body      text with line, column and key path (request bodies)
//  read_document  a parsed document, no position (import, agent-link messages)
//
//  write_text     records in declaration order (files and bodies written as text)
//  write_value    records in byte order of member names (a record inside a value)
//  to_document    a record as a document

#include <string>
#include <string_view>

#include "records/json/codec.h"
#include "records/json/document.h"
#include "records/json/error.h"
#include "records/json/number_format.h"
#include "records/json/record.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"

namespace tvm::records::json {

template <class T, class C = Codec<T>>
ReadResult<T> read_text(std::string_view text, bool track_path = false, std::size_t start = 0) {
  TextReader r(text, track_path, start);
  T value{};
  try {
    C::read(r, value);
    r.end_document();
  } catch (ReadFailure& f) {
    return std::move(f.error);
  }
  return value;
}

template <class T, class C = Codec<T>>
ReadResult<T> read_body(std::string_view text) {
  return read_text<T, C>(text, true);
}

template <class T, class C = Codec<T>>
ReadResult<T> read_document(const Document& doc) {
  T value{};
  try {
    C::read(doc, value);
  } catch (ReadFailure& f) {
    return std::move(f.error);
  }
  return value;
}

template <class T, class C = Codec<T>>
std::string write_text(const T& value, Layout layout = Layout::Pretty) {
  std::string out;
  Writer w(out, layout, Order::Declaration);
  C::write(w, value);
  return out;
}

template <class T, class C = Codec<T>>
std::string write_value(const T& value, Layout layout = Layout::Compact) {
  std::string out;
  Writer w(out, layout, Order::ByteOrder);
  C::write(w, value);
  return out;
}

template <class T, class C = Codec<T>>
Document to_document(const T& value) {
  return C::to_document(value);
}

}  // namespace tvm::records::json
