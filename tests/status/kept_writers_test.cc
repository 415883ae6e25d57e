// The kept output of a record that more than one writer changes: a -u
// during the run, a scheduler of another spool on the same records
// directory, a run short of descriptors, lines that share an identifier.
// Whatever --output shows is the output of the run that the record's
// last_ keys describe, and nothing of another run.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "record_file.h"
#include "status_util.h"
#include "test_util.h"

namespace status_test {
namespace {

using oberlag_test::count_of;
using oberlag_test::wait_for_file;

class KeptWriters : public oberlag_test::RecordsSandbox {
 protected:
  std::vector<std::string> run_args(const std::string& spool, const std::string& table,
                                    const std::vector<std::string>& more = {}) {
    std::vector<std::string> a = {"-d", "-t", table, "-S", spool, "-r", records()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  oberlag_test::RunResult output_of(const std::string& job) {
    return status_now({"-r", records(), "--output", job});
  }
  oberlag_test::RecordFile record(const std::string& job) {
    return oberlag_test::newest_record_slot(read_file("records/" + job));
  }
  // Waits until the log holds the text n times.
  bool wait_for_count(const std::string& text, int n) {
    for (int i = 0; i < 3000; i++) {
      if (count_of(log_texts(), text) >= n) return true;
      usleep(10000);
    }
    return false;
  }
  // A -u of job j's timestamp while the run waits for the file "release",
  // then the release: both end well.
  void update_then_release(pid_t invoker) {
    pid_t update = spawn(run_args(spool(), table(), {"-u"}), oberlag_test::at());
    ASSERT_TRUE(wait_for_log("Updated timestamp for job `j' to 2024-01-22"));
    write_file("release", "");
    EXPECT_EQ(finish(invoker).status, 0);
    EXPECT_EQ(finish(update).status, 0);
  }
};

// Two schedulers, each with its own spool, run jobs of the same names at
// once, each printing output of its own (lines of one letter, of a
// length of its own): what --output shows of a job is the whole output
// of the run that last_output_bytes names, never nothing, and never the
// other run's bytes.  The two jobs of a name end at the same moment, each
// scheduler on a processor of its own, so that the one's copy often
// falls in the middle of the other's.
TEST_F(KeptWriters, TwoSpoolsNeverShowTheOthersOutput) {
  remove_mailer();
  constexpr int jobs = 200;
  ASSERT_EQ(mkdir(path("spool2").c_str(), 0755), 0);
  std::string one, two;
  std::vector<int> gates;
  for (int i = 0; i < jobs; i++) {
    // A pipe with no writer but the test: the two jobs of a name end
    // together, at the end of file that its close gives both.
    std::string gate = path("gate" + std::to_string(i));
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    gates.push_back(open(gate.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_NE(gates.back(), -1);
    std::string wait = "; read x < " + gate + "; exit 0\n";
    one += "1 0 j" + std::to_string(i) + " yes a | head -c 65536" + wait;
    two += "1 0 j" + std::to_string(i) + " yes b | head -c 60000" + wait;
  }
  write_table(one);
  write_file("table2", two);
  // Each scheduler and its jobs on a processor of their own.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; cpu++)
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  pid_t runs[2];
  for (int r = 0; r < 2; r++) {
    cpu_set_t one_cpu;
    CPU_ZERO(&one_cpu);
    CPU_SET(cpus[static_cast<size_t>(r) % cpus.size()], &one_cpu);
    ASSERT_EQ(sched_setaffinity(0, sizeof one_cpu, &one_cpu), 0);
    runs[r] = r == 0 ? spawn(run_args(spool(), table()), oberlag_test::at())
                     : spawn(run_args(path("spool2"), path("table2")), oberlag_test::at());
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(wait_for_count("Job `j" + std::to_string(jobs - 1) + "' started", 2));
  usleep(100000);
  for (int gate : gates) {
    ASSERT_EQ(close(gate), 0);
    usleep(5000);
  }
  for (pid_t r : runs) EXPECT_EQ(finish(r).status, 0);
  for (int i = 0; i < jobs; i++) {
    std::string job = "j" + std::to_string(i);
    SCOPED_TRACE(job);
    oberlag_test::RecordFile rec = record(job);
    EXPECT_EQ(rec["state"], "ended");
    EXPECT_EQ(rec.runs.size(), 2u);
    std::string bytes = rec["last_output_bytes"];
    ASSERT_TRUE(bytes == "65536" || bytes == "60000") << bytes;
    std::string expected;
    for (int n = std::stoi(bytes) / 2; n > 0; n--) expected += bytes == "65536" ? "a\n" : "b\n";
    // Each write puts its copy in place and names it under one lock: the
    // copy of the record's last run is always there, whole.
    oberlag_test::RunResult out = output_of(job);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(out.out == expected)
        << std::count(out.out.begin(), out.out.end(), 'a') << " a and "
        << std::count(out.out.begin(), out.out.end(), 'b') << " b shown, the run wrote " << bytes;
  }
}

// Forty jobs at once under a limit of 64 descriptors: every job that ran
// has its output kept, or its record says that nothing is kept; no
// record stays started.
TEST_F(KeptWriters, ADescriptorShortageKeepsOrSaysNothingIsKept) {
  remove_mailer();
  write_file("few-descriptors",
             "#!/bin/sh\nulimit -n 64\nexec " + oberlag_test::oberlag_binary() + " \"$@\"\n", 0755);
  std::string table_text;
  for (int i = 0; i < 40; i++) table_text += "1 0 j" + std::to_string(i) + " sleep 1; echo x\n";
  write_table(table_text);
  oberlag_test::RunOptions o = oberlag_test::at();
  o.argv0 = path("few-descriptors");
  oberlag_test::RunResult r = run(run_args(spool(), table()), o);
  std::vector<std::string> texts = log_texts();
  Json doc = status_now_json({"-r", records()});
  int kept = 0, ran = 0;
  for (int i = 0; i < 40; i++) {
    std::string job = "j" + std::to_string(i);
    SCOPED_TRACE(job);
    oberlag_test::RecordFile rec = record(job);
    EXPECT_EQ(rec["state"], "ended");
    if (count_of(texts, "Job `" + job + "' skipped after an error") == 1) continue;
    ran++;
    EXPECT_EQ(rec["last_result"], "ok");
    oberlag_test::RunResult out = output_of(job);
    const Json& j = job_at_line(doc, i + 1);
    if (out.status == 0) {
      kept++;
      EXPECT_EQ(out.out, "x\n");
      EXPECT_EQ(j["output_kept"].n, 2);
    } else {
      EXPECT_EQ(out.status, 1) << out.err;
      EXPECT_EQ(j["output_kept"].n, 0);
    }
  }
  EXPECT_GT(ran, 0) << r.err;
  EXPECT_GT(kept, 0) << r.err;
}

// A -u while a job that prints runs: after the run --output shows the
// run's output, --json says how much was kept, the history has the run.
TEST_F(KeptWriters, AnUpdateDuringTheRunKeepsItsOutput) {
  remove_mailer();
  write_table("1 0 j " + wait_for_file(path("release")) + "; echo out; exit 7\n");
  pid_t invoker = spawn(run_args(spool(), table()), oberlag_test::at());
  ASSERT_TRUE(wait_for_log("Job `j' started"));
  update_then_release(invoker);
  oberlag_test::RunResult out = output_of("j");
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "out\n");
  Json doc = status_now_json({"-r", records()});
  const Json& j = job_at_line(doc, 1);
  EXPECT_EQ(j["output_kept"].n, 4);
  EXPECT_EQ(j["history"].items.size(), 1u);
  EXPECT_TRUE(j["history"].items[0]["kept"].b);
}

// Two lines of one identifier that both print, a -u after the first has
// ended, and a longer output of the day before: --output shows the two
// outputs in the order the lines ended, and nothing of the day before.
TEST_F(KeptWriters, LinesOfOneIdentifierWithAnUpdateBetween) {
  remove_mailer();
  write_table("1 0 j seq 1 1000\n");
  ASSERT_EQ(run(run_args(spool(), table()), oberlag_test::at("2024-01-21 10:00:00")).status, 0);
  write_table("1 0 j echo one\n1 0 j " + wait_for_file(path("release")) + "; echo two\n");
  pid_t invoker = spawn(run_args(spool(), table()), oberlag_test::at());
  // Both lines started, the first ended (the day before's run logged
  // each once).
  ASSERT_TRUE(wait_for_count("Job `j' started", 3));
  ASSERT_TRUE(wait_for_count("Job `j' terminated (mailing output)", 2));
  update_then_release(invoker);
  oberlag_test::RunResult out = output_of("j");
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "one\ntwo\n");
  Json doc = status_now_json({"-r", records()});
  const Json& j = job_at_line(doc, 1);
  EXPECT_EQ(j["output_kept"].n, 8);
  EXPECT_EQ(j["history"].items.size(), 2u);
  EXPECT_EQ(read_file("records/j").size(), 4096u);
  EXPECT_EQ(read_file("records/kept output/j"), "one\ntwo\n");
}

// The same with the moments forced: the two jobs end together, and one
// scheduler is held up, by strace, right after it has copied its output
// (its slot still to come), while the other one copies a shorter output
// and writes its slot.  Whichever run the record names last, its copy is
// the one shown, whole.
TEST_F(KeptWriters, TwoSpoolsOneCopyHeldUpBeforeItsSlot) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  remove_mailer();
  ASSERT_EQ(mkdir(path("spool2").c_str(), 0755), 0);
  std::string gate = path("gate");
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  int gate_fd = open(gate.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_NE(gate_fd, -1);
  std::string wait = "; read x < " + gate + "; exit 0\n";
  write_table("1 0 j yes a | head -c 65536" + wait);
  write_file("table2", "1 0 j yes b | head -c 600" + wait);
  auto held_up = [&](const std::string& name, const std::string& delay) {
    // strace's own timers keep the real clock: the faked one is the
    // scheduler's alone.  LeakSanitizer cannot run under ptrace; in a
    // build without it the setting is read by nothing.
    write_file(name,
               "#!/bin/sh\nexport ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\n"
               "exec env -u LD_PRELOAD /usr/bin/strace -E LD_PRELOAD=\"$LD_PRELOAD\" "
               "-qq -o /dev/null -e trace=copy_file_range -e inject=copy_file_range:" +
                   delay + " " + oberlag_test::oberlag_binary() + " \"$@\"\n",
               0755);
    oberlag_test::RunOptions o = oberlag_test::at();
    o.argv0 = path(name);
    return o;
  };
  pid_t a = spawn(run_args(spool(), table()), held_up("slow-after-copy", "delay_exit=600000"));
  pid_t b = spawn(run_args(path("spool2"), path("table2")),
                  held_up("slow-before-copy", "delay_enter=200000"));
  ASSERT_TRUE(wait_for_count("Job `j' started", 2));
  usleep(100000);
  ASSERT_EQ(close(gate_fd), 0);
  EXPECT_EQ(finish(a).status, 0);
  EXPECT_EQ(finish(b).status, 0);
  oberlag_test::RecordFile rec = record("j");
  ASSERT_EQ(rec.runs.size(), 2u);
  std::string bytes = rec["last_output_bytes"];
  ASSERT_TRUE(bytes == "65536" || bytes == "600") << bytes;
  std::string expected;
  for (int n = std::stoi(bytes) / 2; n > 0; n--) expected += bytes == "65536" ? "a\n" : "b\n";
  oberlag_test::RunResult out = output_of("j");
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(out.out == expected) << out.out.size() << " bytes shown, the run wrote " << bytes;
}

}  // namespace
}  // namespace status_test
