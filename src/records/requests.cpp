/*
 * Holds the JSON descriptions of the API's request records and decides whether a Content-Type
 * header names a JSON media type. The header's read_request_body calls is_json_content_type before
 * anything else. MediaTypeParser reads the header once, left to right, with one cursor. It lowers
 * the case of the type and subtype and checks each parameter's grammar, but keeps no parameter.
 * read_ack_req_body lets an acknowledgement arrive with no Content-Type at all.
 */
#include "records/requests.h"

using namespace tvm::records;
using json::member;
using json::Presence;
using json::RecordKind;

// AckReq's only member is an Optional `by`, so the body {} reads as an AckReq whose `by` holds
// nothing.
TVM_JSON_DESCRIBE(AckReq, RecordKind::Request, member<&AckReq::by>("by", Presence::Optional))
TVM_JSON_DESCRIBE(ArmReq, RecordKind::Request, member<&ArmReq::armed>("armed", Presence::Required),
                  member<&ArmReq::by>("by", Presence::Optional))
TVM_JSON_DESCRIBE(BulkItem, RecordKind::Request, member<&BulkItem::kind>("kind", Presence::Required),
                  member<&BulkItem::host>("host", Presence::Required),
                  member<&BulkItem::port>("port", Presence::Required), member<&BulkItem::name>("name"),
                  member<&BulkItem::agentPort>("agentPort"))
TVM_JSON_DESCRIBE(BulkReq, RecordKind::Request, member<&BulkReq::items>("items", Presence::Required))
TVM_JSON_DESCRIBE(ModeReq, RecordKind::Request, member<&ModeReq::mode>("mode", Presence::Required))
TVM_JSON_DESCRIBE(MoveReq, RecordKind::Request, member<&MoveReq::id>("id", Presence::Required),
                  member<&MoveReq::dir>("dir", Presence::Required))
TVM_JSON_DESCRIBE(OpenReq, RecordKind::Request, member<&OpenReq::what>("what", Presence::Required))
TVM_JSON_DESCRIBE(RoomReq, RecordKind::Request, member<&RoomReq::room>("room", Presence::Required),
                  member<&RoomReq::keepPassword>("keepPassword"),
                  member<&RoomReq::keepAgentToken>("keepAgentToken"))
TVM_JSON_DESCRIBE(SaveReq, RecordKind::Request, member<&SaveReq::fmt>("fmt", Presence::Required),
                  member<&SaveReq::open>("open"))
// The ports default to nothing in both forms: a short array leaves them to the scan.
TVM_JSON_DESCRIBE(ScanReq, RecordKind::Request, member<&ScanReq::spec>("spec", Presence::Required),
                  member<&ScanReq::vmixPort>("vmixPort"), member<&ScanReq::obsPort>("obsPort"))
TVM_JSON_DESCRIBE(AgentReq, RecordKind::Request, member<&AgentReq::agentId>("agentId", Presence::Required))
TVM_JSON_DESCRIBE(LoginReq, RecordKind::Request, member<&LoginReq::password>("password", Presence::Required))
TVM_JSON_DESCRIBE(ArchiveReq, RecordKind::Request, member<&ArchiveReq::all>("all"))
TVM_JSON_DESCRIBE(ScenarioReq, RecordKind::Request,
                  member<&ScenarioReq::roomId>("roomId", Presence::Required),
                  member<&ScenarioReq::scenario>("scenario", Presence::Required))
TVM_JSON_DESCRIBE(SettingsReq, RecordKind::Request,
                  member<&SettingsReq::settings>("settings", Presence::Required),
                  member<&SettingsReq::newRemotePassword>("newRemotePassword", Presence::Optional),
                  member<&SettingsReq::telegramToken>("telegramToken", Presence::Optional))

namespace tvm::records {

namespace {

// These are the token characters: ASCII letters, digits and the fifteen listed marks. Any other
// byte ends a token, including space, '/', ';', '=', '"' and bytes of 0x80 and up.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Only space and horizontal tab count as whitespace here. CR and LF are not skipped, so a header
// value that still contains a line break fails to parse.
bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

// A media type as RFC 9110 writes it: type "/" subtype *( OWS ";" OWS [ parameter ] ).
class MediaTypeParser {
 public:
  // The parser views the caller's text without copying it, so that text must outlive the parser.
  // The cursor is never reset, so each parser serves one parse call.
  explicit MediaTypeParser(std::string_view s) : s_(s) {}

  // A trace of "Application/JSON ; charset=utf-8": type "application", subtype "json", then ';',
  // the token "charset", '=' and the token "utf-8". The cursor is then at the end, so the result
  // is true. "a/b;" and "a/b;;x=1" are also accepted, because an empty parameter is allowed.
  bool parse(std::string& type, std::string& subtype) {
    skip_ows();
    // Whitespace around '/' is refused. In "text / html" the token stops at the space, so eat('/')
    // fails.
    if (!token(type) || !eat('/') || !token(subtype)) return false;
    for (;;) {
      skip_ows();
      if (i_ == s_.size()) return true;
      if (!eat(';')) return false;
      skip_ows();
      // An empty parameter is skipped: the loop goes back to test for the end or for another ';'.
      if (i_ == s_.size() || s_[i_] == ';') continue;
      std::string name, value;
      if (!token(name) || !eat('=')) return false;
      // A value is either a quoted string or a token. It is only checked, never stored, and a
      // missing value ("a/b; x=") fails.
      if (!(i_ < s_.size() && s_[i_] == '"' ? quoted() : token(value))) return false;
    }
  }

 private:
  void skip_ows() {
    while (i_ < s_.size() && is_ows(s_[i_])) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // The token is lowercased in place (ASCII only), which makes the later comparisons
  // case-insensitive. For an empty token `out` is still assigned as empty, and the result is
  // false.
  bool token(std::string& out) {
    std::size_t start = i_;
    while (i_ < s_.size() && is_tchar(s_[i_])) ++i_;
    out.assign(s_.substr(start, i_ - start));
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return i_ > start;
  }
  // This is called only when the current byte is '"'. A backslash takes the next byte as it is, so
  // \" does not close the string. Control bytes other than tab, and DEL, are refused whether or
  // not they are escaped. If the text ends before the closing quote, the result is false.
  bool quoted() {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c == '\\') {
        if (i_ == s_.size()) return false;
        c = static_cast<unsigned char>(s_[i_++]);
        if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
      } else if (c != '\t' && (c < 0x20 || c == 0x7f)) {
        return false;
      }
    }
    return false;
  }

  // This is a view into the caller's text, not owned.
  std::string_view s_;
  // The cursor: the index of the next unread byte of s_.
  std::size_t i_ = 0;
};

}  // namespace

// "application/problem+json" is accepted. "application/+json" is refused, because the subtype must
// be longer than the suffix itself. "text/json" is refused on its type.
bool is_json_content_type(std::string_view header_value) {
  std::string type, subtype;
  if (!MediaTypeParser(header_value).parse(type, subtype)) return false;
  if (type != "application") return false;
  constexpr std::string_view kSuffix = "+json";
  return subtype == "json" || (subtype.size() > kSuffix.size() && subtype.ends_with(kSuffix));
}

// When the header is absent this is a success holding an empty optional, and the body is not
// looked at even if it has bytes. When the header is present, every failure of read_request_body
// passes through unchanged.
BodyResult<std::optional<AckReq>> read_ack_req_body(const BodyRequest& request) {
  if (!request.content_type) return std::optional<AckReq>{};
  auto read = read_request_body<AckReq>(request);
  if (!read.ok()) return read.error();
  return std::optional<AckReq>{std::move(read).value()};
}

}  // namespace tvm::records
