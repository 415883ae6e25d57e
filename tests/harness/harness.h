// The fixture of the black-box tests.  Each test runs the real
// build/oberlag in a scratch directory of its own, inside a private mount
// namespace of the test process in which
//   - /dev is a private tmpfs with null, zero, full, random, urandom and
//     tty from the real /dev, and a datagram socket at /dev/log that
//     records every system-log message;
//   - /usr/sbin is a copy made of links to the real entries, plus a
//     recording program as "sendmail".
// Nothing outside the namespace changes.  The test process is a child
// subreaper, so every descendant (the detached scheduling process, jobs,
// mailers) is reaped by the test itself.  run_scheduler() and
// run_status() run the two programs on the sandbox's table and spool.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace oberlag_test {

struct RunResult {
  int status = -1;  // exit code of the invoking process, or 128+signal
  std::string out, err;
  long maxrss_kib = 0;  // the invoking process's own peak resident size
};

// facility is the LOG_FACMASK part of the priority (compare with
// LOG_CRON), severity the LOG_PRIMASK part (compare with LOG_NOTICE).
struct LogEntry {
  int facility;
  int severity;
  std::string ident;
  pid_t pid;
  std::string text;
};

struct MailCall {
  std::vector<std::string> argv;
  std::string input;
  std::string cwd;
  unsigned umask;
  unsigned long long blocked;  // SigBlk of the mailer
  unsigned long long ignored;  // its SigIgn
  unsigned long long nofile;   // its soft limit of open files
  std::vector<int> fds;        // its open descriptors, ascending
};

struct RunOptions {
  std::vector<std::string> env;    // extra "NAME=value" entries (override defaults)
  std::vector<std::string> unset;  // names removed from the default environment
  std::string fake_time;           // e.g. "2024-01-22 10:00:00": libfaketime, "@" form, clock ticks
  // argv[0] to use; default: the binary's full path.  A value with a "/"
  // that names an existing executable (relative to cwd; a link made by the test, say) is
  // also the file executed, as a shell would do; otherwise the binary is
  // executed with this argv[0].
  std::string argv0;
  std::string cwd;  // default: the sandbox directory
  std::string stdin_text;
  // Standard error a pipe whose reader has gone: every write to it fails,
  // and raises SIGPIPE.
  bool stderr_broken = false;
  int timeout_s = 60;
};

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override;     // GTEST_SKIP() with the reason when not root or namespaces fail
  void TearDown() override;  // removes the scratch directory

  const std::string& dir() const;  // scratch dir; holds "oberlagtab", "spool/", "tmp/"
  std::string path(const std::string& rel) const;
  std::string table() const;  // dir/oberlagtab (empty at start)
  std::string spool() const;  // dir/spool
  void write_file(const std::string& rel, std::string_view content, mode_t mode = 0644);
  std::string read_file(const std::string& rel) const;
  void write_table(std::string_view text);

  // Runs the binary with args and waits for it and ALL descendants.
  RunResult run(const std::vector<std::string>& args, const RunOptions& o = {});
  // Starts the binary; finish() collects it.
  pid_t spawn(const std::vector<std::string>& args, const RunOptions& o = {});
  // Waits for pid and for every descendant of the test; on timeout kills
  // them all and records a failure.
  RunResult finish(pid_t pid, int timeout_s = 60);

  // The scheduler with the sandbox's places before args: -t table() and
  // -S spool(), and in a RecordsSandbox -r records().  A test that means
  // other places (a relative path, another spool) names them with run().
  RunResult run_scheduler(const std::vector<std::string>& args, const RunOptions& o = {});
  pid_t spawn_scheduler(const std::vector<std::string>& args, const RunOptions& o = {});
  // oberlag-status with -t table() and -S spool() before args; its -r is
  // named by the test, since the cases vary it (records, none, a link).
  // An argv0 of the options names a program that runs it (a wrapper in
  // another PID namespace, say); by default it is the binary itself.
  RunResult run_status(const std::vector<std::string>& args, const RunOptions& o = {});
  // run_status with --json, the document parsed; fails the test if the
  // run or the document is bad.
  Json status_json(const std::vector<std::string>& args, const RunOptions& o = {});
  // oberlag-status at once, with -t and -S of the sandbox before args,
  // waiting for it alone: run() would also wait for a scheduler that the
  // test keeps running.  With as_nobody it runs as the user nobody, as a
  // monitoring agent would, through setpriv(1).
  RunResult status_now(const std::vector<std::string>& args, bool as_nobody = false);
  // status_now with --json, as status_json.
  Json status_now_json(const std::vector<std::string>& args, bool as_nobody = false);
  // Writes a script into the sandbox that runs oberlag-status in a PID
  // namespace of its own, where no lock holder has a pid; its path, for
  // RunOptions.argv0.
  std::string in_new_pid_namespace();

  std::vector<LogEntry> log();  // every message received on /dev/log so far
  std::vector<std::string> log_texts();
  // Waits for a message that holds substring, among those from the
  // from-th on (0: every message so far).
  bool wait_for_log(std::string_view substring, int timeout_s = 30, size_t from = 0);

  std::vector<MailCall> mails();  // one per completed mailer call, in call order
  // 0,0,0 = succeed at once; else sleep delay_ms, then die of kill_signal
  // if it is not 0, else exit with exit_status.  Reinstalls the mailer.
  void set_mailer(int exit_status, int delay_ms = 0, int kill_signal = 0);
  void remove_mailer();  // "no sendmail"

 protected:
  std::string records_;  // a RecordsSandbox's records(), passed to the scheduler as -r

 private:
  struct Started {
    std::string out_path, err_path;
  };
  void drain_log();
  void reap_ready();
  bool wait_all(int timeout_s);
  void kill_descendants();

  Json parse_report(const RunResult& r);
  std::vector<std::string> places(const std::vector<std::string>& args, bool scheduler) const;

  std::string dir_;
  std::string sbin_;  // the directory bound over /usr/sbin
  int old_ns_ = -1;   // the mount namespace to return to
  int log_fd_ = -1;
  int runs_ = 0;
  int direct_runs_ = 0;  // status_now()'s
  std::vector<LogEntry> entries_;
  std::map<pid_t, Started> started_;
  std::map<pid_t, int> statuses_;
  std::map<pid_t, long> maxrss_;
};

// Absolute path of build/oberlag, or of the build that OBERLAG_TEST_BINARY
// names (one that forks every child, say).
std::string oberlag_binary();
// Absolute path of build/oberlag-status.
std::string status_binary();

// Where the first message equal to text stands in texts, or -1.
inline int position_of(const std::vector<std::string>& texts, std::string_view text) {
  for (size_t i = 0; i < texts.size(); i++)
    if (texts[i] == text) return static_cast<int>(i);
  return -1;
}

// How many messages equal text.
inline int count_of(const std::vector<std::string>& texts, std::string_view text) {
  int n = 0;
  for (const std::string& t : texts) n += t == text;
  return n;
}

}  // namespace oberlag_test
