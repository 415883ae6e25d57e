// Helpers of the fault and hostile-condition tests: the start day, stamp
// texts, mounts inside the test's own namespace, and a wrapper program
// that starts the binary under a changed condition.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace faults_test {

constexpr const char* start_time = "2024-01-22 10:00:00";
constexpr const char* start_stamp = "20240122\n";
constexpr const char* old_stamp = "20240101\n";

inline oberlag_test::RunOptions at(const char* when = start_time, int timeout_s = 60) {
  oberlag_test::RunOptions o;
  o.fake_time = when;
  o.timeout_s = timeout_s;
  return o;
}

using oberlag_test::count_of;

inline bool has_text(const std::vector<std::string>& texts, std::string_view text) {
  return count_of(texts, text) > 0;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

inline std::string errno_text() { return strerror(errno); }

// These mounts live in the test's private namespace only and vanish with it.
inline bool bind_read_only(const std::string& dir) {
  return mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

inline bool mount_tmpfs(const std::string& dir, const std::string& options) {
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// A shell loop that holds a job until the test creates the file.
inline std::string wait_for_file(const std::string& path) {
  return "while [ ! -e " + path + " ]; do sleep 0.02; done";
}

}  // namespace faults_test
