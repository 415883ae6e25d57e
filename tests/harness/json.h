// A small strict JSON parser, to read the --json output of oberlag-status
// back.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace oberlag_test {

struct Json {
  enum Kind { null, boolean, number, string, array, object } kind = null;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;  // in document order

  const Json& operator[](const std::string& key) const;  // null if absent
  bool has(const std::string& key) const;
};

// Parses one JSON document (RFC 8259, nothing before or after it but
// white space).  On failure returns false and says where in *error.
bool parse_json(const std::string& text, Json* out, std::string* error);

}  // namespace oberlag_test
