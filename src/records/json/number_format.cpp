/*
 * Writes a finite double in the system's float form. std::to_chars gives the shortest round-trip
 * digits in scientific notation, and the digits and the exponent are split apart. Then kk, the
 * number of digits before the point, picks one of four layouts.
 */
#include "records/json/number_format.h"

#include <cassert>
#include <charconv>
#include <cmath>

#include "base/text.h"

namespace tvm::records::json {

void append_f64(std::string& out, double value) {
  assert(std::isfinite(value));
  // Zero is written by hand so that its sign is kept.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde±XX".
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  // The exponent ends where to_chars stopped: the buffer has no terminator.
  const char* e = p + 1;
  if (e < end && *e == '+') ++e;
  int exp10 = 0;  // value = d1.d2d3.. * 10^exp10
  std::from_chars(e, end, exp10);
  int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  int k = kk - nd;     // value = digits * 10^k

  // 1000 gives digits "1", kk 4 and k 3, so "1000.0". 0.0001 gives kk -3, so "0.0001". 1.5e-7
  // gives kk -6, which lies outside every range, so "1.5e-7".
  if (0 <= k && kk <= 16) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, nd - kk);
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, nd);
  } else {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += 'e';
    base::append_integer(out, kk - 1);
  }
}

std::string format_f64(double value) {
  std::string s;
  append_f64(s, value);
  return s;
}

}  // namespace tvm::records::json
