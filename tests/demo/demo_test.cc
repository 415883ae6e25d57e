// make demo as a user runs it, in a scratch copy of the tree that holds
// the programs already built, inside the harness's sandbox: there the
// "machine's" /usr/sbin/sendmail is the recording mailer and its /dev/log
// the recording socket, so a demo that mailed anybody or logged to the
// machine would be seen.  Every file system but the copy is read-only
// for the demo, so whatever it wrote outside the tree would fail it.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "harness.h"

using oberlag_test::RunOptions;
using oberlag_test::RunResult;
using oberlag_test::Sandbox;

namespace {

constexpr int nobody = 65534;

enum class Shown { Mail, JobOutput };

struct DemoCase {
  const char* name;
  int uid;
  // A program that refuses to work, through a stand-in on PATH, as the
  // kernel refuses namespaces on some machines; nullptr for none.
  const char* refused;
};

// Names the case in test names and messages.
void PrintTo(const DemoCase& c, std::ostream* os) { *os << c.name; }

int count_lines_starting(const std::string& text, const std::string& word) {
  int n = 0;
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, word.size(), word) == 0) n++;
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return n;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Demo : public Sandbox, public ::testing::WithParamInterface<DemoCase> {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tree_ = path("tree");
    // The source tree without its build trees, and the programs where
    // make demo would have built them.
    RunOptions o;
    o.argv0 = "/bin/sh";
    RunResult r = run(
        {"-c",
         "set -e; mkdir \"$2\" \"$2/build\"; cd \"$1\"; "
         "for e in * .[!.]*; do [ -e \"$e\" ] || continue; case $e in build* | obj-* | .git) ;; "
         "*) cp -a \"$e\" \"$2/\" ;; esac; done; "
         "cp \"$3\" \"$4\" \"$2/build/\"; chown -R \"$5:$5\" \"$2\"",
         "sh", OBERLAG_SOURCE_DIR, tree_, oberlag_test::oberlag_binary(), OBERLAG_STATUS_BINARY,
         std::to_string(GetParam().uid)},
        o);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Runs make demo the way the case asks; the shell tools stay as they
  // are, the case's refused program is a stand-in that fails.
  RunResult make_demo() {
    const DemoCase& c = GetParam();
    std::string path_var = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    if (c.refused != nullptr) {
      std::string stub = "stubs/" + std::string(c.refused);
      write_file(stub, "#!/bin/sh\necho \"$0: Operation not permitted\" >&2\nexit 1\n", 0755);
      path_var = "PATH=" + path("stubs") + ":/usr/sbin:/usr/bin:/sbin:/bin";
    }
    RunOptions o;
    o.argv0 = "/usr/bin/unshare";
    o.cwd = tree_;
    o.env = {path_var};
    o.unset = {"TMPDIR"};
    o.timeout_s = 120;
    // The recording mailer keeps its records in the sandbox; it must be
    // able to, or a mail sent by mistake would go unseen.
    return run({"--mount", "--propagation", "private", "/bin/sh",
                OBERLAG_SOURCE_DIR "/tests/demo/outside_read_only.sh", std::to_string(c.uid), tree_,
                path(".harness/sbin/sendmail.d"), "--", "/usr/bin/make", "-o", "programs", "demo"},
               o);
  }

  // What the demo can show here: as root a namespace is always there;
  // unprivileged, only where the kernel gives user namespaces.
  Shown expected() {
    const DemoCase& c = GetParam();
    if (c.refused != nullptr) return Shown::JobOutput;
    if (c.uid == 0) return Shown::Mail;
    RunOptions o;
    o.argv0 = "/usr/bin/setpriv";
    RunResult probe = run(
        {"--reuid=" + std::to_string(c.uid), "--regid=" + std::to_string(c.uid), "--clear-groups",
         "/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/true"},
        o);
    if (probe.status == 0) return Shown::Mail;
    std::cout << "no unprivileged user namespaces here (" << probe.err
              << "): the demo must say so and show the jobs' output instead\n";
    return Shown::JobOutput;
  }

  std::string tree_;
};

TEST_P(Demo, ShowsAWholeCycleOnAFreshSpoolAndMailsNobody) {
  Shown shown = expected();
  // Twice: the second demo starts afresh, so its jobs are due again.
  for (int round = 1; round <= 2; round++) {
    SCOPED_TRACE("demo number " + std::to_string(round));
    size_t logged_before = log_texts().size();
    RunResult r = make_demo();
    std::string all = "stdout:\n" + r.out + "\nstderr:\n" + r.err;
    ASSERT_EQ(r.status, 0) << all;
    EXPECT_EQ(count_lines_starting(r.out, "JOB"), 4)
        << "oberlag-status before and after, the failed job's row and its history\n"
        << all;
    // The failing job that the demo adds, as each report finds it.
    EXPECT_TRUE(has(r.out, "\nOBERLAG CRITICAL - 1 of 6 jobs: demo-backup exit 3 | ")) << all;
    EXPECT_TRUE(has(r.out,
                    "--output demo-backup\ncopying /home to /mnt/backup\n"
                    "/mnt/backup is not mounted\n"))
        << "its output, kept in its record\n"
        << all;
    EXPECT_EQ(count_lines_starting(r.out, "demo-backup "), 4)
        << "its rows before and after, alone, and in its history\n"
        << all;
    EXPECT_TRUE(has(r.err, "Normal exit (")) << "the run's messages\n" << all;
    EXPECT_TRUE(has(r.out, "Oberlag daily run on")) << "the daily-date job's output\n" << all;
    EXPECT_EQ(read_file("tree/build/demo/spool/daily-date").size(), 9u) << "its timestamp";
    if (shown == Shown::Mail) {
      EXPECT_TRUE(has(r.out, "--- mail handed to: /usr/sbin/sendmail ")) << all;
      EXPECT_TRUE(has(r.out, "Subject: Oberlag job 'daily-date' on ")) << all;
      EXPECT_EQ(log_texts().size(), logged_before) << "the machine's log got messages\n" << all;
    } else {
      EXPECT_TRUE(has(r.out, "No private mount namespace here (")) << all;
      EXPECT_FALSE(has(r.out, "--- mail handed to:")) << all;
    }
    EXPECT_TRUE(mails().empty()) << "the machine's mailer was called\n" << all;
  }
}

INSTANTIATE_TEST_SUITE_P(, Demo,
                         ::testing::Values(DemoCase{"AsRoot", 0, nullptr},
                                           DemoCase{"Unprivileged", nobody, nullptr},
                                           DemoCase{"WhereUnshareIsRefused", 0, "unshare"},
                                           DemoCase{"WhereMountingIsRefused", nobody, "mount"}),
                         [](const ::testing::TestParamInfo<DemoCase>& tested) {
                           return std::string(tested.param.name);
                         });

}  // namespace
