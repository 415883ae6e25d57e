// Small helpers that the black-box tests of several folders share: the
// day most runs start on and its stamps, the options of a run on a faked
// clock, the lines of a text, and a job that waits for the test.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace oberlag_test {

// Most cases start on this day; a stamp holding it means "ran in this run".
constexpr const char* start_time = "2024-01-22 10:00:00";
constexpr const char* start_stamp = "20240122\n";
constexpr const char* old_stamp = "20240101\n";

// The options of a run whose clock starts at `when`, as libfaketime reads
// it ("2024-01-22 10:00:00").  A day alone ("2024-01-22") stands for its
// noon, as far from either midnight as a day allows.
inline RunOptions at(std::string_view when = start_time, int timeout_s = 60) {
  RunOptions o;
  o.fake_time = std::string(when);
  bool day_alone = when.size() == 10 && when[4] == '-' && when[7] == '-';
  if (day_alone) o.fake_time += " 12:00:00";
  o.timeout_s = timeout_s;
  return o;
}

// The lines of text without their line feeds; a last line without one
// counts too.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A shell loop that holds a job until the test creates the file.
inline std::string wait_for_file(const std::string& path) {
  return "while [ ! -e " + path + " ]; do sleep 0.02; done";
}

}  // namespace oberlag_test
