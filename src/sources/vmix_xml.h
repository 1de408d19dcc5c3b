#pragma once
// The state document of a vMix instance (GET /api/ of its Web Controller, or
// the answer to the command XML of its TCP API) read into the few things the
// monitor uses. Everything else in the document is passed over.
//
// The reader is lenient on purpose: vMix documents come from the network and
// from several vMix versions, so an unknown element, a malformed attribute or
// a number that cannot be read never fails the document; only ill-formed XML
// structure (and a document that is not vMix's) does. It never expands a DTD
// entity, works in one pass over the text without recursion, and keeps only
// the names of the open elements and the text of the element being read.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tvm::sources {

// Every attribute of one tag, name as written (prefix included) to value with
// its references resolved.
using XmlAttributes = std::map<std::string, std::string>;

struct VmixInput {
  std::uint32_t number = 0;  // 0 when missing or not a number
  std::string title;
  std::string type;
  std::string state;

  bool operator==(const VmixInput&) const = default;
};

// The master audio bus; each member is none when its attribute is missing or
// cannot be read.
struct VmixMaster {
  std::optional<double> volume;
  std::optional<bool> muted;
  std::optional<double> meterF1;
  std::optional<double> meterF2;

  bool operator==(const VmixMaster&) const = default;
};

struct VmixState {
  std::string version;
  std::string edition;
  std::string preset;
  std::vector<VmixInput> inputs;         // document order
  std::optional<std::uint32_t> active;   // input number on program
  std::optional<std::uint32_t> preview;  // input number on preview
  std::optional<bool> recording;
  std::optional<bool> multiCorder;
  std::optional<bool> streaming;
  std::optional<bool> external;
  XmlAttributes recordingAttrs;  // e.g. "duration", "filename1"
  XmlAttributes streamingAttrs;  // e.g. "channel1"
  std::optional<VmixMaster> master;
  std::uint64_t latencyMs = 0;  // set by the clients, never by the reader

  bool operator==(const VmixState&) const = default;
};

// Reads a vMix state document. Fails only with "resposta vazia ou não é XML do
// vMix", "resposta não é XML do vMix (raiz <{}>)" or "XML inválido: {}".
// A document cut short after its root element opened gives what was read.
Result<VmixState> parse_vmix_xml(std::string_view text);

// The attributes of one start or empty-element tag, given as the text between
// its "<" and its ">" (or its "/>"), element name first. Malformed and repeated
// attributes are skipped; a value holding a reference other than the five
// predefined entities and valid character references reads as empty.
XmlAttributes read_xml_attributes(std::string_view tag);

namespace detail {
// The same reading with every start tag taken by the general rules, without
// the fast path for well-formed tags; the fuzz target checks both agree.
Result<VmixState> parse_vmix_xml_lenient_tags(std::string_view text);
}  // namespace detail

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD
// (valid text is returned unchanged, without a copy).
std::string to_utf8_lossy(std::string bytes);
void append_utf8_lossy(std::string& out, std::string_view bytes);

}  // namespace tvm::sources
