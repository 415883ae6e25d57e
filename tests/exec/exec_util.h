// Small helpers shared by the black-box tests of running jobs.
#pragma once

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "test_util.h"

namespace exec_test {

using oberlag_test::count_of;
using oberlag_test::old_stamp;
using oberlag_test::position_of;
using oberlag_test::start_stamp;
using oberlag_test::start_time;
using oberlag_test::wait_for_file;

// The soft limit of open files that a program started by the test gets.
inline unsigned long long soft_file_limit() {
  rlimit files{};
  return getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 0;
}

inline std::string host_name() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

inline std::string effective_user() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

// The mail header the program writes for a job, byte for byte.
inline std::string mail_header(const std::string& job, const std::string& to,
                               const std::string& charset = "US-ASCII") {
  return "From: Oberlag <" + effective_user() + ">\n" + "To: " + to + "\n" +
         "Subject: Oberlag job '" + job + "' on " + host_name() + "\n" +
         "Content-Type: text/plain; charset=" + charset + "\n\n";
}

inline const oberlag_test::MailCall* mail_for(const std::vector<oberlag_test::MailCall>& mails,
                                              const std::string& job) {
  std::string subject = "Subject: Oberlag job '" + job + "' on ";
  for (const auto& m : mails)
    if (m.input.find(subject) != std::string::npos) return &m;
  return nullptr;
}

}  // namespace exec_test
