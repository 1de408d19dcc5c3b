#pragma once
// JSON text writer. Files are written indented by two spaces, network
// messages compactly. Floats use the system's one float form; a float that is
// not finite is written as null. Texts that are not valid UTF-8 are repaired
// (U+FFFD) instead of failing: a writer never throws.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvm::records::json {

enum class Layout { Compact, Pretty };
// Declaration: records keep the order of their description (files and bodies
// written as text). ByteOrder: records placed inside a JSON value come out
// with their members sorted by name, as every object of a document does.
enum class Order { Declaration, ByteOrder };

class Writer {
 public:
  Writer(std::string& out, Layout layout, Order order)
      : out_(out), pretty_(layout == Layout::Pretty), order_(order) {}

  Order order() const { return order_; }

  void begin_object() { open('{'); }
  void key(std::string_view name);
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void element();  // before each array element
  void end_array() { close(']'); }

  void null() { out_ += "null"; }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void string(std::string_view s);

 private:
  void open(char c);
  void close(char c);
  void newline_indent();

  std::string& out_;
  bool pretty_;
  Order order_;
  std::vector<bool> has_items_;
};

// Appends s as a JSON string (quoted and escaped).
void append_json_string(std::string& out, std::string_view s);

}  // namespace tvm::records::json
