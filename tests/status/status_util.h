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
  Json status_json(const std::vector<std::string>& args, const oberlag_test::RunOptions& o = {});
  // The row of the job on table line `line`.
  static const Json& job_at_line(const Json& doc, int line);
  // Runs oberlag-status at once, with -t and -S of the sandbox before
  // args, and waits for it alone: run() would also wait for a scheduler
  // that the test keeps running.  With as_nobody it runs as the user
  // nobody, as a monitoring agent would, through setpriv(1).
  oberlag_test::RunResult status_now(const std::vector<std::string>& args, bool as_nobody = false);
  // As status_now with --json; fails the test if the run or the document
  // is bad.
  Json status_now_json(const std::vector<std::string>& args, bool as_nobody = false);
  // Writes a script into the sandbox that runs oberlag-status in a PID
  // namespace of its own, where no lock holder has a pid; its path, for
  // RunOptions.argv0.
  std::string in_new_pid_namespace();

 private:
  Json parse_report(const oberlag_test::RunResult& r);
  int direct_runs_ = 0;
};

// Checks a whole text exposition: every line is a HELP, a TYPE or a
// sample; each family comes once, HELP then TYPE then its samples; label
// sets are unique; the text ends with a line feed.  Returns the samples
// as "name{labels}" -> value.
std::map<std::string, std::string> check_exposition(const std::string& text);

// A status test with an empty records directory "records" in the sandbox,
// for the scheduler's -r and oberlag-status's.
class RecordsTest : public StatusTest {
 protected:
  void SetUp() override;
  std::string records() const { return path("records"); }
};

// Today's date as a run today writes it into a stamp, in UTC.
std::string today_stamp();

// A time as the reports show it in the tests' time zone, UTC: "HH:MM",
// with the date in front when t is not of today.
std::string clock_text(long long t);

// A record lock held by the test process itself on a file; the
// descriptor, which releases it when closed.
int hold_lock(const std::string& file);

// The cells of a text report's line whose first cell is job, by their
// headings, cut where the headings stand.
std::map<std::string, std::string> text_row(const std::string& report, const std::string& job);

std::string status_binary();

// The performance data that ends a --check line, " | ..." included.
std::string check_perfdata(int jobs, int failed, int overdue, int running);

}  // namespace status_test
