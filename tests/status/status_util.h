// Shared pieces of the oberlag-status tests, which run the real
// build/oberlag-status through the harness's sandbox (run_status(),
// status_now()): reading its reports back, and the dates, locks and
// performance data that the cases compare against.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "record_file.h"

namespace status_test {

using oberlag_test::Json;
using oberlag_test::parse_json;
using oberlag_test::status_binary;

// The row of the job on table line `line` of a --json document.
const Json& job_at_line(const Json& doc, int line);

// Checks a whole text exposition: every line is a HELP, a TYPE or a
// sample; each family comes once, HELP then TYPE then its samples; label
// sets are unique; the text ends with a line feed.  Returns the samples
// as "name{labels}" -> value.
std::map<std::string, std::string> check_exposition(const std::string& text);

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

// The performance data that ends a --check line, " | ..." included.
std::string check_perfdata(int jobs, int failed, int overdue, int running);

}  // namespace status_test
