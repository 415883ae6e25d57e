// Small helpers that the black-box tests of several folders share: the
// day most runs start on and its stamps, the options of a run on a faked
// clock, the lines of a text, a job that waits for the test, what the
// program writes into a mail header, and groups added for a test.
#pragma once

#include <limits.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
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

// The soft limit of open files that a program started by the test gets.
inline unsigned long long soft_file_limit() {
  rlimit files{};
  return getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 0;
}

// The name the program puts into the Subject: line; a test that cannot
// learn it fails rather than compare against an empty name.
inline std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};  // the longest name and its NUL
  EXPECT_EQ(gethostname(buf, sizeof buf), 0);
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

// The mail of a job among those the recording mailer kept, or null.
inline const MailCall* mail_for(const std::vector<MailCall>& mails, const std::string& job) {
  std::string subject = "Subject: Oberlag job '" + job + "' on ";
  for (const auto& m : mails)
    if (m.input.find(subject) != std::string::npos) return &m;
  return nullptr;
}

}  // namespace oberlag_test

namespace oberlag_test {

// The group database with more lines ("name:x:gid:members"), for as long
// as the object lives: a copy of /etc/group bound over it in the test's
// own mount namespace, which the programs that the test runs read.
class ExtraGroups {
 public:
  ExtraGroups(const std::string& scratch_file, const std::string& lines) {
    std::ifstream in("/etc/group");
    std::stringstream text;
    text << in.rdbuf() << lines;
    std::ofstream(scratch_file) << text.str();
    mounted_ = mount(scratch_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
    EXPECT_TRUE(mounted_) << "bind over /etc/group";
  }
  ~ExtraGroups() {
    if (mounted_) {
      EXPECT_EQ(umount("/etc/group"), 0);
    }
  }
  ExtraGroups(const ExtraGroups&) = delete;
  ExtraGroups& operator=(const ExtraGroups&) = delete;

 private:
  bool mounted_ = false;
};

}  // namespace oberlag_test
