// Helpers of the fault and hostile-condition tests: a search of the log
// texts, the text of errno, mounts inside the test's own namespace, and
// the shared helpers of the harness under the names these tests use.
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
#include "test_util.h"

namespace faults_test {

using oberlag_test::at;
using oberlag_test::count_of;
using oberlag_test::lines_of;
using oberlag_test::old_stamp;
using oberlag_test::start_stamp;
using oberlag_test::start_time;
using oberlag_test::wait_for_file;

inline bool has_text(const std::vector<std::string>& texts, std::string_view text) {
  return count_of(texts, text) > 0;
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

}  // namespace faults_test
