// One whole run of the real binary under valgrind memcheck, detached and
// with jobs, a mailer and a complaint, so that the scheduling process,
// the invoking process and the children before their exec are all
// checked: no invalid access, no definite leak, and at exit no descriptor
// but 0, 1, 2 and the system-log connection.  The binary is the one that
// forks every child (see CMakeLists.txt): valgrind stops a program at a
// clone that shares its memory.
#include <dirent.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fault_util.h"
#include "harness.h"

using oberlag_test::RunOptions;
using oberlag_test::RunResult;
using oberlag_test::Sandbox;
using namespace faults_test;

namespace {

class Memcheck : public Sandbox {};

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(Memcheck, WholeRunIsCleanAndHoldsOnlyItsDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "valgrind cannot run an AddressSanitizer binary; the normal build runs this";
#endif
  if (access("/usr/bin/valgrind", X_OK) != 0)
    FAIL() << "valgrind is missing (Debian package valgrind)";
  std::string logs = path("vg");
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  write_file("under-valgrind",
             "#!/bin/sh\nexec /usr/bin/valgrind -q --tool=memcheck --track-fds=yes "
             "--leak-check=full --errors-for-leak-kinds=definite --error-exitcode=99 "
             "--log-file=" +
                 logs + "/%p " + oberlag_test::oberlag_binary() + " \"$@\"\n",
             0755);
  write_table("A=1\n1 0 talk echo said $A\n1 0 quiet true\nnot a job\n@monthly 0 m echo m\n");
  write_file("spool/quiet", old_stamp);
  RunOptions o = at(start_time, 240);
  o.argv0 = path("under-valgrind");
  pid_t invoker = spawn_scheduler({}, o);
  RunResult r = finish(invoker, o.timeout_s);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> texts = log_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Normal exit (3 jobs run)");
  EXPECT_EQ(mails().size(), 2u);

  // One log per process valgrind followed: the invoking one, the
  // scheduling one, and each child up to its exec.
  DIR* d = opendir(logs.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  EXPECT_GE(names.size(), 2u);
  const std::regex fd_open("Open (file descriptor|AF_UNIX socket) ([0-9]+): ?(.*)");
  // Valgrind reports its own log file as inherited; the invoking process
  // exits right after the fork with the start directory and the spool
  // that it opened for the scheduling process still open.
  int scheduler_logs = 0;
  for (const std::string& n : names) {
    std::string text = slurp(logs + "/" + n);
    SCOPED_TRACE(n + ":\n" + text);
    EXPECT_EQ(text.find("Invalid "), std::string::npos);
    EXPECT_EQ(text.find("uninitialised"), std::string::npos);
    EXPECT_EQ(text.find("definitely lost"), std::string::npos);
    EXPECT_EQ(text.find("ERROR SUMMARY: "), text.find("ERROR SUMMARY: 0 "));
    for (const std::string& line : lines_of(text)) {
      std::smatch m;
      std::string rest =
          line.substr(line.find("== ") == std::string::npos ? 0 : line.find("== ") + 3);
      if (!std::regex_search(rest, m, fd_open)) continue;
      int fd = std::stoi(m[2]);
      std::string what = m[3];
      bool log_socket = m[1] == "AF_UNIX socket";
      bool valgrind_log = what.rfind(logs + "/", 0) == 0;
      bool start_dir = what == "./" && n == std::to_string(invoker);
      // Both keep the spool directory open, for the sync of a stamp that
      // the run makes.
      bool spool_dir = what == ".";
      // And its reserve of descriptors, copies of standard input.
      bool reserve = what == "/dev/null" && n != std::to_string(invoker);
      scheduler_logs += log_socket;
      EXPECT_TRUE(fd <= 2 || log_socket || valgrind_log || start_dir || spool_dir || reserve)
          << line;
    }
  }
  EXPECT_GE(scheduler_logs, 1) << "the scheduling process held no system-log connection";
}

}  // namespace
