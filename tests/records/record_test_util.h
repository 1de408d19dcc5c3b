#pragma once
// What the record tests share: the golden texts under tests/data/records/,
// a parsed value for the readers of the document family, and the row of a
// table of reader outcomes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "records/json/json.h"

namespace tvm::records::testing {

// TVM_TEST_DATA points elsewhere; the build names the tree's own data folder.
inline std::string read_golden(const std::string& name) {
  const char* env = std::getenv("TVM_TEST_DATA");
  const std::filesystem::path dir =
      env ? std::filesystem::path(env) : std::filesystem::path(TVM_TEST_DATA_DIR);
  std::ifstream in(dir / "records" / name, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << "golden text missing: " << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline json::Document parse(const std::string& text) {
  auto doc = json::parse_document(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? *doc : json::Document();
}

struct Case {
  const char* input;
  const char* expected;  // "ok" or the error's text
};

}  // namespace tvm::records::testing
