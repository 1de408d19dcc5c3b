#include "sources/vmix_xml.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/endpoint.h"
#include "base/text.h"
#include "base/utf8.h"

namespace tvm::sources {
namespace {

bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The first byte in [p, end) that is one of Cs, or end. Markup runs are short,
// so sixteen bytes at a time without a call beats memchr here and lets one
// pass look for several bytes at once.
template <char... Cs>
inline const char* find_first_of(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(block, _mm_set1_epi8(Cs)))), ...);
    if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    if (((*p == Cs) || ...)) return p;
  }
  return end;
}

// Position of the ">" that ends the start tag whose text begins at `from`: the
// first one outside a quoted value; s.size() when there is none. One pass
// over sixteen bytes at a time, walking only the quotes and ">" found.
inline std::size_t start_tag_end(std::string_view s, std::size_t from) {
  const char* p = s.data() + from;
  const char* const end = s.data() + s.size();
  char quote = 0;
  auto step = [&](char c) {
    if (quote) {
      if (c == quote) quote = 0;
      return false;
    }
    if (c == '>') return true;
    quote = c;
    return false;
  };
#if defined(__SSE2__)
  const __m128i dq = _mm_set1_epi8('"');
  const __m128i sq = _mm_set1_epi8('\'');
  const __m128i gt = _mm_set1_epi8('>');
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(block, dq), _mm_cmpeq_epi8(block, sq)), _mm_cmpeq_epi8(block, gt))));
    while (marks) {
      const int k = __builtin_ctz(marks);
      if (step(p[k])) return static_cast<std::size_t>(p + k - s.data());
      marks &= marks - 1;
    }
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const char c = *p;
    if ((c == '"' || c == '\'' || c == '>') && step(c)) return static_cast<std::size_t>(p - s.data());
  }
  return s.size();
}

// Position of the first of Cs in s at or after `from`, or s.size().
template <char... Cs>
inline std::size_t find_in(std::string_view s, std::size_t from) {
  return static_cast<std::size_t>(find_first_of<Cs...>(s.data() + from, s.data() + s.size()) - s.data());
}

// Equality with a literal; the constant length lets the compiler inline the
// comparison, which matters for the many short names of a document.
template <std::size_t N>
inline bool is(std::string_view s, const char (&literal)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), literal, N - 1) == 0;
}

inline bool ascii_only(std::string_view s) {
  std::size_t i = 0;
  std::uint64_t bits = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    bits |= w;
  }
  for (; i < s.size(); ++i) bits |= static_cast<unsigned char>(s[i]);
  return (bits & 0x8080808080808080ULL) == 0;
}

// UTF-8 check with the common all-ASCII case inline.
inline bool valid_utf8(std::string_view s) {
  return ascii_only(s) || base::is_valid_utf8(s);
}

// Unicode trim with the common case inline: text that begins and ends with a
// visible ASCII character has nothing to trim.
inline std::string_view trim_text(std::string_view t) {
  auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
  if (!t.empty() && visible(t.front()) && visible(t.back())) return t;
  return base::trim_unicode(t);
}

// --- numbers ----------------------------------------------------------------

// A decimal floating-point number as written: optional sign, digits with an
// optional point (at least one digit), optional exponent; or inf, infinity,
// nan in any case. Too large gives an infinity, too small a zero.
std::optional<double> parse_float(std::string_view t) {
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  const std::string_view body = t.substr(i);
  if (base::ascii_iequals(body, "inf") || base::ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (base::ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t j = i;
  // Decimal position of the first significant digit, to tell an overflow
  // from an underflow when the value is out of range.
  long magnitude = 0;
  bool significant = false;
  std::size_t digits = 0;
  while (j < t.size() && is_digit(t[j])) {
    if (t[j] != '0') significant = true;
    if (significant) ++magnitude;
    ++j;
    ++digits;
  }
  if (j < t.size() && t[j] == '.') {
    ++j;
    while (j < t.size() && is_digit(t[j])) {
      if (!significant) {
        if (t[j] != '0') {
          significant = true;
        } else {
          --magnitude;
        }
      }
      ++j;
      ++digits;
    }
  }
  if (digits == 0) return std::nullopt;
  long exponent = 0;
  if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
    ++j;
    bool exp_negative = false;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) {
      exp_negative = t[j] == '-';
      ++j;
    }
    if (j >= t.size() || !is_digit(t[j])) return std::nullopt;
    while (j < t.size() && is_digit(t[j])) {
      if (exponent < 1'000'000) exponent = exponent * 10 + (t[j] - '0');
      ++j;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (j != t.size()) return std::nullopt;

  double v = 0.0;
  const auto [end, ec] = std::from_chars(t.data() + i, t.data() + t.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    v = (magnitude + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{} || end != t.data() + t.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// --- attributes ---------------------------------------------------------

std::size_t name_length(std::string_view tag) {
  std::size_t i = 0;
  while (i < tag.size() && !is_xml_space(tag[i])) ++i;
  return i;
}

// Walks the attributes of a tag (name first) in the order written and hands
// each well-formed one to `accept(name, raw value)`. A name without "=", an
// unquoted value or a value without its closing quote is skipped.
template <class F>
void walk_attributes(std::string_view tag, F&& accept) {
  const std::size_t n = tag.size();
  std::size_t i = name_length(tag);
  while (true) {
    while (i < n && is_xml_space(tag[i])) ++i;
    if (i >= n) return;
    const std::size_t name_start = i;
    i = find_in<' ', '\t', '\n', '\r', '='>(tag, i);
    const std::string_view name = tag.substr(name_start, i - name_start);
    std::size_t j = i;
    while (j < n && is_xml_space(tag[j])) ++j;
    if (j >= n || tag[j] != '=') continue;  // name alone: the walk goes on after it
    ++j;
    while (j < n && is_xml_space(tag[j])) ++j;
    if (j >= n) return;
    const char quote = tag[j];
    if (quote != '"' && quote != '\'') {
      while (j < n && !is_xml_space(tag[j])) ++j;
      i = j;
      continue;
    }
    const std::size_t close = quote == '"' ? find_in<'"'>(tag, j + 1) : find_in<'\''>(tag, j + 1);
    if (close >= n) return;
    i = close + 1;
    if (!name.empty()) accept(name, tag.substr(j + 1, close - j - 1));
  }
}

std::optional<std::string_view> predefined_entity(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  return std::nullopt;
}

// "#65" or "#x41": the scalar value it names, none when it names none.
std::optional<std::uint32_t> character_reference(std::string_view ref) {
  if (ref.size() < 2 || ref[0] != '#') return std::nullopt;
  const bool hex = ref[1] == 'x';
  const std::string_view digits = ref.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t cp = 0;
  for (const char c : digits) {
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    cp = cp * (hex ? 16 : 10) + d;
    if (cp > 0x10FFFF) return std::nullopt;
  }
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

// An attribute value with its references resolved; empty when it holds any
// reference that is not predefined or not a valid character reference. DTD
// entities are never looked up.
std::string attribute_value(std::string_view raw) {
  if (std::memchr(raw.data(), '&', raw.size()) == nullptr && valid_utf8(raw)) return std::string(raw);
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      append_utf8_lossy(out, raw.substr(i));
      return out;
    }
    append_utf8_lossy(out, raw.substr(i, amp - i));
    const std::size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return {};
    const std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
    if (const auto text = predefined_entity(ref)) {
      out += *text;
    } else if (const auto cp = character_reference(ref)) {
      base::append_utf8(out, *cp);
    } else {
      return {};
    }
    i = semi + 1;
  }
}

// Raw values (between the quotes) of the first accepted occurrence of each of
// four wanted names: what read_xml_attributes would keep for those names,
// without building the whole map.
using WantedNames = std::array<std::string_view, 4>;
using Picked = std::array<std::optional<std::string_view>, 4>;

constexpr WantedNames kInputNames{"number", "title", "type", "state"};
constexpr WantedNames kMasterNames{"volume", "muted", "meterF1", "meterF2"};

inline void pick(const WantedNames& names, std::string_view name, std::string_view raw, Picked& out) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (name.size() == names[k].size() && name == names[k]) {
      if (!out[k]) out[k] = raw;
      return;
    }
  }
}

VmixInput input_from(const Picked& a) {
  VmixInput input;
  if (a[0]) {
    // A number needs no references resolved unless it holds one.
    const std::string_view raw = *a[0];
    input.number = (raw.find('&') == std::string_view::npos
                        ? base::parse_unsigned_decimal<std::uint32_t>(raw)
                        : base::parse_unsigned_decimal<std::uint32_t>(attribute_value(raw)))
                       .value_or(0);
  }
  if (a[1]) input.title = attribute_value(*a[1]);
  if (a[2]) input.type = attribute_value(*a[2]);
  if (a[3]) input.state = attribute_value(*a[3]);
  return input;
}

VmixMaster master_from(const Picked& a) {
  VmixMaster master;
  if (a[0]) master.volume = parse_float(attribute_value(*a[0]));
  if (a[1]) master.muted = base::parse_bool_text(attribute_value(*a[1]));
  if (a[2]) master.meterF1 = parse_float(attribute_value(*a[2]));
  if (a[3]) master.meterF2 = parse_float(attribute_value(*a[3]));
  return master;
}

// Bytes that end a name on the fast path of a start tag.
constexpr std::array<bool, 256> kNameStop = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : std::string_view(" \t\r\n=/>\"'")) t[c] = true;
  return t;
}();

inline bool name_stop(char c) {
  return kNameStop[static_cast<unsigned char>(c)];
}

// --- the document -------------------------------------------------------

// What a child of the root is to the reader.
enum class Child {
  kOther,
  kVersion,
  kEdition,
  kPreset,
  kActive,
  kPreview,
  kRecording,
  kStreaming,
  kExternal,
  kMultiCorder,
  kInputs,
  kAudio,
};

Child child_kind(std::string_view name) {
  switch (name.size()) {
    case 5:
      if (is(name, "audio")) return Child::kAudio;
      break;
    case 6:
      if (is(name, "preset")) return Child::kPreset;
      if (is(name, "active")) return Child::kActive;
      if (is(name, "inputs")) return Child::kInputs;
      break;
    case 7:
      if (is(name, "version")) return Child::kVersion;
      if (is(name, "edition")) return Child::kEdition;
      if (is(name, "preview")) return Child::kPreview;
      break;
    case 8:
      if (is(name, "external")) return Child::kExternal;
      break;
    case 9:
      if (is(name, "recording")) return Child::kRecording;
      if (is(name, "streaming")) return Child::kStreaming;
      break;
    case 11:
      if (is(name, "multiCorder")) return Child::kMultiCorder;
      break;
    default:
      break;
  }
  return Child::kOther;
}

bool keeps_text(Child c) {
  return c != Child::kOther && c != Child::kInputs && c != Child::kAudio;
}

// A name quoted in a fault description: readable and short whatever the input.
std::string shown_name(std::string_view name) {
  constexpr std::size_t kMaxShown = 64;
  if (name.size() <= kMaxShown) return to_utf8_lossy(std::string(name));
  std::size_t cut = kMaxShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return to_utf8_lossy(std::string(name.substr(0, cut))) + "…";
}

class DocumentReader {
 public:
  DocumentReader(std::string_view text, bool fast_tags) : text_(text), fast_tags_(fast_tags) {
    stack_.reserve(16);
  }

  Result<VmixState> read() {
    if (text_.size() > std::numeric_limits<std::uint32_t>::max()) return fault("documento grande demais", 0);
    std::size_t pos = text_.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    const std::size_t n = text_.size();
    while (pos < n) {
      const std::size_t text_end = find_in<'<'>(text_, pos);
      if (collecting()) take_text(pos, text_end);
      if (text_end >= n) break;
      pos = text_end;
      std::optional<Error> failure;
      if (pos + 1 >= n) return fault("marca não terminada", pos);
      switch (text_[pos + 1]) {
        case '/':
          failure = end_tag(pos);
          break;
        case '!':
          failure = declaration(pos);
          break;
        case '?':
          failure = processing_instruction(pos);
          break;
        default:
          failure = start_tag(pos);
          break;
      }
      if (failure) return std::move(*failure);
    }
    if (!root_seen_) return make_error("resposta vazia ou não é XML do vMix");
    return std::move(state_);
  }

 private:
  // A name on the stack of open elements, as a slice of the text: the stack
  // costs eight bytes per level however deep a hostile document nests.
  struct OpenName {
    std::uint32_t offset;
    std::uint32_t length;
  };

  std::string_view name_of(const OpenName& o) const { return text_.substr(o.offset, o.length); }

  // Only the text of a child of the root that the reader stores can ever be
  // used: deeper text is emptied by its own end tag before it could be.
  bool collecting() const { return stack_.size() == 2 && keeps_text(child_); }

  static Error fault(std::string_view what, std::size_t pos) {
    return make_error(fmt::format("XML inválido: {} (posição {})", what, pos));
  }

  void spill() {
    if (spilled_) return;
    buffer_.assign(piece_);
    spilled_ = true;
  }
  void append_text(std::string_view more) {
    if (more.empty()) return;
    if (!spilled_ && piece_.empty()) {
      piece_ = more;
      return;
    }
    spill();
    buffer_ += more;
  }
  std::string_view text() const { return spilled_ ? std::string_view(buffer_) : piece_; }
  void clear_text() {
    piece_ = {};
    buffer_.clear();
    spilled_ = false;
  }

  void take_segment(std::string_view segment) {
    // A piece of text that is not UTF-8 cannot be decoded and adds nothing.
    if (valid_utf8(segment)) append_text(segment);
  }

  // Text between two pieces of markup; references come apart from it. An
  // ampersand that starts no reference is kept as written.
  void take_text(std::size_t begin, std::size_t end) {
    std::size_t segment = begin;
    std::size_t i = begin;
    while (i < end) {
      const void* amp = std::memchr(text_.data() + i, '&', end - i);
      if (!amp) break;
      const std::size_t a = static_cast<std::size_t>(static_cast<const char*>(amp) - text_.data());
      std::size_t k = a + 1;
      while (k < end && !is_xml_space(text_[k]) && text_[k] != '&' && text_[k] != ';') ++k;
      if (k < end && text_[k] == ';') {
        take_segment(text_.substr(segment, a - segment));
        // Only the five predefined entities add text; character references
        // and any other name add nothing.
        if (const auto t = predefined_entity(text_.substr(a + 1, k - a - 1))) append_text(*t);
        segment = k + 1;
        i = k + 1;
      } else {
        i = a + 1;
      }
    }
    take_segment(text_.substr(segment, end - segment));
  }

  // What a start tag at the current depth gives besides its name.
  enum class Wanted { kNothing, kRecordingAttrs, kStreamingAttrs, kInput, kMaster };

  Wanted wanted(std::string_view name) const {
    if (stack_.size() == 1) {
      if (is(name, "recording")) return Wanted::kRecordingAttrs;
      if (is(name, "streaming")) return Wanted::kStreamingAttrs;
    } else if (stack_.size() == 2) {
      if (child_ == Child::kInputs && is(name, "input")) return Wanted::kInput;
      if (child_ == Child::kAudio && is(name, "master")) return Wanted::kMaster;
    }
    return Wanted::kNothing;
  }

  static const WantedNames* picked_names(Wanted w) {
    if (w == Wanted::kInput) return &kInputNames;
    if (w == Wanted::kMaster) return &kMasterNames;
    return nullptr;
  }

  // The common well-formed tag in one pass from the end of its name:
  // name="value" pairs, then ">" or "/>". Anything else (a malformed
  // attribute, a stray byte) returns false and the tag is read again by the
  // lenient rules, which agree with this path on every tag it accepts.
  bool scan_tag_fast(std::size_t i, const WantedNames* names, Picked& picked, std::size_t& gt,
                     bool& empty) const {
    const std::size_t n = text_.size();
    while (true) {
      while (i < n && is_xml_space(text_[i])) ++i;
      if (i >= n) return false;
      if (text_[i] == '>') {
        gt = i;
        empty = false;
        return true;
      }
      if (text_[i] == '/') {
        if (i + 1 >= n || text_[i + 1] != '>') return false;
        gt = i + 1;
        empty = true;
        return true;
      }
      const std::size_t name_start = i;
      while (i < n && !name_stop(text_[i])) ++i;
      if (i == name_start) return false;
      const std::string_view name = text_.substr(name_start, i - name_start);
      while (i < n && is_xml_space(text_[i])) ++i;
      if (i >= n || text_[i] != '=') return false;
      ++i;
      while (i < n && is_xml_space(text_[i])) ++i;
      if (i >= n || (text_[i] != '"' && text_[i] != '\'')) return false;
      const std::size_t close = text_[i] == '"' ? find_in<'"'>(text_, i + 1) : find_in<'\''>(text_, i + 1);
      if (close >= n) return false;
      if (names) pick(*names, name, text_.substr(i + 1, close - i - 1), picked);
      i = close + 1;
    }
  }

  std::optional<Error> start_tag(std::size_t& pos) {
    const std::size_t n = text_.size();
    std::size_t i = pos + 1;
    while (i < n && !name_stop(text_[i])) ++i;
    std::string_view name = text_.substr(pos + 1, i - pos - 1);
    Wanted what = wanted(name);
    Picked picked{};
    std::size_t gt = 0;
    bool empty_element = false;
    if (!fast_tags_ || !scan_tag_fast(i, picked_names(what), picked, gt, empty_element)) {
      // The tag ends at the first ">" outside a quoted value.
      gt = start_tag_end(text_, pos + 1);
      if (gt >= n) return fault("marca não terminada", pos);
      std::string_view tag = text_.substr(pos + 1, gt - pos - 1);
      empty_element = !tag.empty() && tag.back() == '/';
      if (empty_element) tag.remove_suffix(1);
      name = tag.substr(0, name_length(tag));
      what = wanted(name);
      picked = {};
      if (const WantedNames* names = picked_names(what)) {
        walk_attributes(tag, [&](std::string_view a, std::string_view raw) { pick(*names, a, raw, picked); });
      }
    }
    if (name.empty()) return fault("elemento sem nome", pos);
    // The tag's text without "<", ">" and the "/" of an empty element.
    const std::string_view tag = text_.substr(pos + 1, gt - pos - 1 - (empty_element ? 1 : 0));

    if (stack_.empty()) {
      if (!base::ascii_iequals(name, "vmix")) {
        return make_error(
            fmt::format("resposta não é XML do vMix (raiz <{}>)", to_utf8_lossy(std::string(name))));
      }
      root_seen_ = true;
    }
    switch (what) {
      case Wanted::kRecordingAttrs:
        state_.recordingAttrs = read_xml_attributes(tag);
        break;
      case Wanted::kStreamingAttrs:
        state_.streamingAttrs = read_xml_attributes(tag);
        break;
      case Wanted::kInput:
        if (state_.inputs.empty()) state_.inputs.reserve(16);
        state_.inputs.push_back(input_from(picked));
        break;
      case Wanted::kMaster:
        state_.master = master_from(picked);
        break;
      case Wanted::kNothing:
        break;
    }

    if (!empty_element) {
      stack_.push_back(
          OpenName{static_cast<std::uint32_t>(pos + 1), static_cast<std::uint32_t>(name.size())});
      if (stack_.size() == 2) child_ = child_kind(name);
      clear_text();
    }
    pos = gt + 1;
    return std::nullopt;
  }

  std::optional<Error> end_tag(std::size_t& pos) {
    const std::size_t gt = find_in<'>'>(text_, pos + 2);
    if (gt >= text_.size()) return fault("marca não terminada", pos);
    std::string_view name = text_.substr(pos + 2, gt - pos - 2);
    while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
    if (stack_.empty()) {
      return fault(fmt::format("fechamento </{}> sem elemento aberto", shown_name(name)), pos);
    }
    const std::string_view open = name_of(stack_.back());
    if (name != open) {
      return fault(fmt::format("fechamento </{}> não corresponde a <{}>", shown_name(name), shown_name(open)),
                   pos);
    }
    if (stack_.size() == 2) store_text();
    stack_.pop_back();
    clear_text();
    pos = gt + 1;
    return std::nullopt;
  }

  void store_text() {
    const std::string_view t = trim_text(text());
    switch (child_) {
      case Child::kVersion:
        state_.version = std::string(t);
        break;
      case Child::kEdition:
        state_.edition = std::string(t);
        break;
      case Child::kPreset:
        state_.preset = std::string(t);
        break;
      case Child::kActive:
        state_.active = base::parse_unsigned_decimal<std::uint32_t>(t);
        break;
      case Child::kPreview:
        state_.preview = base::parse_unsigned_decimal<std::uint32_t>(t);
        break;
      case Child::kRecording:
        state_.recording = base::parse_bool_text(t);
        break;
      case Child::kStreaming:
        state_.streaming = base::parse_bool_text(t);
        break;
      case Child::kExternal:
        state_.external = base::parse_bool_text(t);
        break;
      case Child::kMultiCorder:
        state_.multiCorder = base::parse_bool_text(t);
        break;
      case Child::kOther:
      case Child::kInputs:
      case Child::kAudio:
        break;
    }
  }

  // "<!": a comment, a CDATA section or a document type declaration.
  std::optional<Error> declaration(std::size_t& pos) {
    const std::string_view rest = text_.substr(pos);
    if (rest.substr(0, 4) == "<!--") {
      const std::size_t end = text_.find("-->", pos + 4);
      if (end == std::string_view::npos) return fault("comentário não terminado", pos);
      pos = end + 3;
      return std::nullopt;
    }
    if (rest.substr(0, 9) == "<![CDATA[") {
      const std::size_t end = text_.find("]]>", pos + 9);
      if (end == std::string_view::npos) return fault("seção CDATA não terminada", pos);
      if (collecting()) {
        const std::string_view content = text_.substr(pos + 9, end - pos - 9);
        if (base::is_valid_utf8(content)) {
          append_text(content);
        } else {
          spill();
          append_utf8_lossy(buffer_, content);
        }
      }
      pos = end + 3;
      return std::nullopt;
    }
    if (base::ascii_istarts_with(rest, "<!doctype")) {
      // Passed over whole, internal subset included: its entity declarations
      // are never read, so no entity of the network's text is ever expanded.
      char quote = 0;
      std::size_t depth = 0;
      for (std::size_t j = pos + 9; j < text_.size(); ++j) {
        const char c = text_[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '<' && text_.substr(j, 4) == "<!--") {
          const std::size_t end = text_.find("-->", j + 4);
          if (end == std::string_view::npos) break;
          j = end + 2;
        } else if (c == '[') {
          ++depth;
        } else if (c == ']') {
          if (depth > 0) --depth;
        } else if (c == '>' && depth == 0) {
          pos = j + 1;
          return std::nullopt;
        }
      }
      return fault("declaração de tipo de documento não terminada", pos);
    }
    return fault("declaração desconhecida", pos);
  }

  // "<?": the XML declaration or a processing instruction.
  std::optional<Error> processing_instruction(std::size_t& pos) {
    const std::size_t end = text_.find("?>", pos + 2);
    if (end == std::string_view::npos) return fault("instrução de processamento não terminada", pos);
    pos = end + 2;
    return std::nullopt;
  }

  std::string_view text_;
  const bool fast_tags_;
  VmixState state_;
  std::vector<OpenName> stack_;
  Child child_ = Child::kOther;  // kind of the open child of the root (stack_[1])
  // The text buffer: a view of the document (or of a literal) while it is one
  // piece, which is the common case and costs no copy; spilled into buffer_
  // once a second piece comes.
  std::string_view piece_;
  std::string buffer_;
  bool spilled_ = false;
  bool root_seen_ = false;
};

}  // namespace

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  base::append_repaired_utf8(out, bytes, base::Replacement::kPerMaximalSubpart);
}

std::string to_utf8_lossy(std::string bytes) {
  return base::repair_utf8(std::move(bytes), base::Replacement::kPerMaximalSubpart);
}

XmlAttributes read_xml_attributes(std::string_view tag) {
  XmlAttributes out;
  walk_attributes(tag, [&](std::string_view name, std::string_view raw) {
    // The first occurrence of a name is the one kept.
    auto [it, inserted] = out.try_emplace(to_utf8_lossy(std::string(name)));
    if (inserted) it->second = attribute_value(raw);
  });
  return out;
}

Result<VmixState> parse_vmix_xml(std::string_view text) {
  return DocumentReader(text, true).read();
}

namespace detail {
Result<VmixState> parse_vmix_xml_lenient_tags(std::string_view text) {
  return DocumentReader(text, false).read();
}
}  // namespace detail

}  // namespace tvm::sources
