#pragma once
// Record descriptions. Every record of the system is described once: its name,
// its kind and its members in declaration order, each with its JSON name, the
// member it fills, its codec and its presence rule. One generic reader and
// writer, compiled once, walk that description for every record and every
// reading family (text, parsed document, request body).
//
//   // in the header, after the record, outside every namespace:
//   namespace tvm::hub { struct ArmReq { bool armed = false; std::optional<std::string> by; }; }
//   TVM_JSON_RECORD(tvm::hub::ArmReq);
//
//   // in the .cpp, outside every namespace:
//   TVM_JSON_DESCRIBE(tvm::hub::ArmReq, json::RecordKind::Request,
//       json::member<&tvm::hub::ArmReq::armed>("armed", json::Presence::Required),
//       json::member<&tvm::hub::ArmReq::by>("by", json::Presence::Optional))
//
// Records of tvm::records may also be declared inside that namespace by their
// plain name, and described where a using-directive makes the plain name
// visible; error texts name the record by its last name part ("struct ArmReq").

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/document.h"

namespace tvm::records::json {

class TextReader;
class Writer;

// Lenient: configuration, status and message records; every member has a
// default and a short array form is no error. Request: bodies of the API, whose
// members say themselves whether they are required.
enum class RecordKind : std::uint8_t { Lenient, Request };

enum class Presence : std::uint8_t {
  Default,   // absent or past the end of the array form: keeps its default
  Required,  // absent: "missing field"; past the end of the array form: "invalid length"
  Optional,  // absent from an object: nothing; in the array form its element must be present
};

struct MemberInfo {
  std::string_view name;
  Presence presence;
  void (*read_text)(TextReader&, void* record);
  void (*read_document)(const Document&, void* record);
  void (*write)(Writer&, const void* record);
  void (*to_document)(Document&, const void* record);
};

class RecordInfo {
 public:
  RecordInfo(std::string_view name, RecordKind kind, std::initializer_list<MemberInfo> members);

  std::string_view name() const { return name_; }
  RecordKind kind() const { return kind_; }
  const std::vector<MemberInfo>& members() const { return members_; }
  // "struct Room"
  const std::string& expected() const { return expected_; }
  // "struct AckReq with 1 element"
  const std::string& array_expected() const { return array_expected_; }
  // Member indexes in byte order of their names.
  const std::vector<std::uint16_t>& sorted() const { return sorted_; }
  // Index of the member named exactly `key`, or -1. Members usually arrive in
  // declaration order, so the search starts at `hint`.
  int find(std::string_view key, std::size_t hint) const;

 private:
  std::string_view name_;
  RecordKind kind_;
  std::vector<MemberInfo> members_;
  std::string expected_;
  std::string array_expected_;
  std::vector<std::uint16_t> sorted_;
};

// Specialised for every record type (TVM_JSON_RECORD).
template <class T>
struct RecordDescription;

template <class T>
concept Described = requires {
  { RecordDescription<T>::info() } -> std::same_as<const RecordInfo&>;
};

// A member that the record does not hold but a writer adds, computed at write
// time (a report's incident duration). `write` is called with `context`.
struct ComputedMember {
  std::string_view name;
  void (*write)(Writer&, const void* context);
  const void* context;
};

// The generic reader and writer (record.cpp).
void read_record(TextReader& r, void* record, const RecordInfo& info);
void read_record(const Document& doc, void* record, const RecordInfo& info);
void write_record(Writer& w, const void* record, const RecordInfo& info);
// The record with one computed member: placed among the others by its name in
// byte order, or last in declaration order. Still one pass, no document.
void write_record(Writer& w, const void* record, const RecordInfo& info, const ComputedMember& extra);
void record_to_document(Document& out, const void* record, const RecordInfo& info);

// "tvm::hub::Incident" -> "Incident": the name errors give the record.
constexpr std::string_view record_name(std::string_view spelled) {
  const std::size_t colon = spelled.rfind(':');
  return colon == std::string_view::npos ? spelled : spelled.substr(colon + 1);
}

}  // namespace tvm::records::json

// Declares that a record has a description. Type is spelled as it is seen
// where the macro stands: fully qualified outside every namespace, or by its
// plain name inside tvm::records (the only namespace that encloses the engine).
#define TVM_JSON_RECORD(Type)                              \
  template <>                                              \
  struct tvm::records::json::RecordDescription<Type> {     \
    static const ::tvm::records::json::RecordInfo& info(); \
  }

// Defines the description; used outside every namespace, with Type fully
// qualified or made visible by a using-directive.
#define TVM_JSON_DESCRIBE(Type, Kind, ...)                                                              \
  const ::tvm::records::json::RecordInfo& ::tvm::records::json::RecordDescription<Type>::info() {       \
    static const ::tvm::records::json::RecordInfo kInfo(::tvm::records::json::record_name(#Type), Kind, \
                                                        {__VA_ARGS__});                                 \
    return kInfo;                                                                                       \
  }
