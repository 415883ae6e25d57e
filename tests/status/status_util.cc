// The shared pieces of the oberlag-status tests.
#include "status_util.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <set>

namespace status_test {

const Json& job_at_line(const Json& doc, int line) {
  for (const Json& j : doc["jobs"].items)
    if (j["line"].n == line) return j;
  ADD_FAILURE() << "no job of line " << line;
  // Static, because the function returns a reference that has to outlive the call; the failure
  // above doesn't end the test, so the caller goes on with this value.
  static const Json none;
  return none;
}

std::string today_stamp() {
  time_t now = time(nullptr);
  struct tm today {};
  gmtime_r(&now, &today);
  char stamp[16];
  strftime(stamp, sizeof stamp, "%Y%m%d\n", &today);
  return stamp;
}

std::string clock_text(long long t) {
  time_t tt = static_cast<time_t>(t), now = time(nullptr);
  struct tm at {
  }, today{};
  gmtime_r(&tt, &at);
  gmtime_r(&now, &today);
  char buf[32];
  // Both fields must match, since the day of the year alone would also fit the same day of another
  // year. On 2024-03-02, 10:05 of that day gives "10:05" and 10:05 of the day before "2024-03-01
  // 10:05".
  if (at.tm_yday == today.tm_yday && at.tm_year == today.tm_year)
    strftime(buf, sizeof buf, "%H:%M", &at);
  else
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &at);
  return buf;
}

int hold_lock(const std::string& file) {
  // Without O_CREAT the file must already exist, and a write lock needs a descriptor open for
  // writing.
  int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << file;
  // The zeroed start and length make the lock cover the whole file. It belongs to the process, so
  // closing any other descriptor of the same file here would drop it too.
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  // F_SETLK doesn't wait: a lock held by another process fails the test at once.
  EXPECT_EQ(fcntl(fd, F_SETLK, &l), 0);
  return fd;
}

std::map<std::string, std::string> text_row(const std::string& report, const std::string& job) {
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = report.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(report.substr(at, nl - at));
  std::map<std::string, std::string> cells;
  if (lines.empty()) return cells;
  // Headings are words joined by single blanks, columns two blanks apart.
  std::vector<std::pair<size_t, std::string>> heads;
  const std::string& h = lines[0];
  // Notes where each heading begins: "JOB  STATE" gives JOB at 0 and STATE at 5.
  for (size_t at = 0; at < h.size();) {
    size_t end = h.find("  ", at);
    if (end == std::string::npos) end = h.size();
    heads.emplace_back(at, h.substr(at, end - at));
    at = h.find_first_not_of(' ', end);
    if (at == std::string::npos) break;
  }
  for (size_t i = 1; i < lines.size(); i++) {
    const std::string& l = lines[i];
    // The blank is part of the comparison, so that job "j" doesn't match a row of "job2".
    if (l.compare(0, job.size() + 1, job + " ") != 0) continue;
    for (size_t c = 0; c < heads.size(); c++) {
      size_t from = heads[c].first;
      size_t to = c + 1 < heads.size() ? heads[c + 1].first : l.size();
      // A row may end before the later columns; their cells are then empty.
      std::string cell = from < l.size() ? l.substr(from, to - from) : "";
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      cells[heads[c].second] = cell;
    }
    break;
  }
  return cells;
}

std::map<std::string, std::string> check_exposition(const std::string& text) {
  std::map<std::string, std::string> samples;
  EXPECT_FALSE(text.empty());
  if (text.empty()) return samples;
  EXPECT_EQ(text.back(), '\n');
  const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]*)");
  const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter|untyped))");
  const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*"(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")*)?\})? (-?[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?|NaN|[+-]Inf))");
  std::set<std::string> families_seen;
  std::string family, state;  // state: "help", "type"
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(families_seen.insert(m[1]).second) << "family repeated: " << line;
      family = m[1];
      state = "help";
    } else if (std::regex_match(line, m, type)) {
      // Samples leave the state at "type", so several may follow one TYPE line, but none may come
      // straight after HELP.
      EXPECT_EQ(state, "help") << line;
      EXPECT_EQ(m[1], family) << line;
      state = "type";
    } else if (std::regex_match(line, m, sample)) {
      EXPECT_EQ(state, "type") << line;
      EXPECT_EQ(m[1], family) << "sample outside its family: " << line;
      // Cut at the last blank, as label values may hold blanks: x{a="b c"} 1 gives the key x{a="b
      // c"} and the value "1", kept as text.
      std::string key = line.substr(0, line.rfind(' '));
      EXPECT_TRUE(samples.emplace(key, line.substr(line.rfind(' ') + 1)).second)
          << "repeated label set: " << line;
    } else {
      ADD_FAILURE() << "not a line of the text format: [" << line << "]";
    }
  }
  return samples;
}

std::string check_perfdata(int jobs, int failed, int overdue, int running) {
  std::string n = std::to_string(jobs);
  // Each field is value;warning;critical;minimum;maximum: the threshold 0 is critical for failed
  // jobs but a warning for overdue ones.
  return " | 'jobs'=" + n + ";;;0 'failed'=" + std::to_string(failed) + ";;0;0;" + n +
         " 'overdue'=" + std::to_string(overdue) + ";0;;0;" + n +
         " 'running'=" + std::to_string(running) + ";;;0;" + n;
}

}  // namespace status_test
