#pragma once
// How the system writes a float, in every JSON text and in the "floating point"
// value of reader errors: the shortest digits that read back to the same value,
// whole numbers with ".0", and an exponent only outside 1e-5 .. 1e16
// (1e16, 1.5e-7, 0.0001, 1000000000000000.0).

#include <string>

namespace tvm::records::json {

// Appends the form above; the value must be finite.
void append_f64(std::string& out, double value);
std::string format_f64(double value);

}  // namespace tvm::records::json
