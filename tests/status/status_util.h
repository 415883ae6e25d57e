// Shared pieces of the oberlag-status tests: a fixture that runs the real
// build/oberlag-status, and a small strict JSON parser to read its
// --json output back.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace status_test {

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

class StatusTest : public oberlag_test::Sandbox {
 protected:
  // Runs oberlag-status with -t and -S of the sandbox before args.
  oberlag_test::RunResult status(const std::vector<std::string>& args,
                                 const oberlag_test::RunOptions& o = {});
  // Runs it with --json and parses the document; fails the test if the
  // run or the document is bad.
  Json status_json(const std::vector<std::string>& args,
                   const oberlag_test::RunOptions& o = {});
  // The row of the job on table line `line`.
  static const Json& job_at_line(const Json& doc, int line);
};

std::string status_binary();

}  // namespace status_test
