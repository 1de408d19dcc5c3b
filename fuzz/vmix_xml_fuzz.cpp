// Fuzz target for the vMix state reader, which reads whatever a host on the
// network answers. It must end with a state or one of its three failures,
// every text it returns must be UTF-8, and its fast path for well-formed tags
// must read exactly as its general rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "sources/vmix_xml.h"

using namespace tvm::sources;

namespace {

void check_text(std::string_view t) {
  if (!tvm::base::is_valid_utf8(t)) __builtin_trap();
}

void check_state(const VmixState& s) {
  check_text(s.version);
  check_text(s.edition);
  check_text(s.preset);
  for (const auto& i : s.inputs) {
    check_text(i.title);
    check_text(i.type);
    check_text(i.state);
  }
  for (const auto* attrs : {&s.recordingAttrs, &s.streamingAttrs}) {
    for (const auto& [k, v] : *attrs) {
      check_text(k);
      check_text(v);
    }
  }
  if (s.latencyMs != 0) __builtin_trap();
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = parse_vmix_xml(text);
  if (r.ok()) {
    check_state(*r);
  } else {
    const std::string& e = r.error();
    check_text(e);
    if (e != "resposta vazia ou não é XML do vMix" && !starts_with(e, "resposta não é XML do vMix (raiz <") &&
        !starts_with(e, "XML inválido: ")) {
      __builtin_trap();
    }
  }
  // The fast path for well-formed tags must read exactly as the general rules.
  const auto slow = detail::parse_vmix_xml_lenient_tags(text);
  if (slow.ok() != r.ok()) __builtin_trap();
  if (r.ok() ? !(*slow == *r || *r != *r) : slow.error() != r.error()) __builtin_trap();

  // The same bytes as one tag's contents.
  for (const auto& [k, v] : read_xml_attributes(text)) {
    check_text(k);
    check_text(v);
  }
  check_text(to_utf8_lossy(std::string(text)));
  return 0;
}
