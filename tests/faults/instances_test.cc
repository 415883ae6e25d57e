// Twenty instances at once on one spool directory, again and again, in a
// mix that makes the locks matter: jobs that take different times, and
// instances started with -f, -s and -n among the plain ones.  Forced
// instances may run a job again, but never while another runs it; every
// job runs at least once per round, every run is stamped and announced,
// and no instance fails.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fault_util.h"
#include "harness.h"

using oberlag_test::Sandbox;
using namespace faults_test;

namespace {

class Instances : public Sandbox {};

TEST_F(Instances, MixedInstancesNeverOverlapAJob) {
  constexpr int instances = 20, rounds = 3;
  const char* sleeps[] = {"0", "0.05", "0.2", "0.01", "0.3", "0"};
  constexpr int jobs = 6;
  std::string t;
  for (int j = 0; j < jobs; j++) {
    std::string name = "job" + std::to_string(j);
    std::string trace = path("trace-" + name);
    t += "1 0 " + name + " echo start $$ >> " + trace + "; sleep " + sleeps[j] +
         "; echo end $$ >> " + trace + "\n";
  }
  write_table(t);
  // Which options each of the twenty instances gets; -f ones may rerun.
  std::vector<std::vector<std::string>> flags;
  int forced = 0;
  for (int i = 0; i < instances; i++) {
    switch (i % 5) {
      case 1:
        flags.push_back({"-f"});
        forced++;
        break;
      case 2:
        flags.push_back({"-s"});
        break;
      case 3:
        flags.push_back({"-n"});
        break;
      default:
        flags.push_back({});
        break;
    }
  }

  int announced_before = 0;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int j = 0; j < jobs; j++) {
      write_file("trace-job" + std::to_string(j), "");
      write_file("spool/job" + std::to_string(j), old_stamp);
    }
    std::vector<pid_t> pids;
    for (int i = 0; i < instances; i++) {
      pids.push_back(spawn_scheduler(flags[i], at()));
    }
    for (pid_t p : pids) EXPECT_EQ(finish(p).status, 0);

    int runs_total = 0;
    for (int j = 0; j < jobs; j++) {
      std::string name = "job" + std::to_string(j);
      SCOPED_TRACE(name);
      std::vector<std::string> trace = lines_of(read_file("trace-" + name));
      ASSERT_EQ(trace.size() % 2, 0u);
      int runs = static_cast<int>(trace.size() / 2);
      for (size_t k = 0; k + 1 < trace.size(); k += 2) {
        // A start is always followed by the end of the same shell.
        ASSERT_EQ(trace[k].rfind("start ", 0), 0u) << trace[k];
        EXPECT_EQ(trace[k + 1], "end " + trace[k].substr(6));
      }
      EXPECT_GE(runs, 1);
      EXPECT_LE(runs, 1 + forced);
      EXPECT_EQ(read_file("spool/" + name), start_stamp);
      runs_total += runs;
    }
    std::vector<std::string> texts = log_texts();
    int announced = 0, normal_exits = 0;
    for (const std::string& s : texts) {
      announced += s.rfind("Job `job", 0) == 0 && s.find("' started") != std::string::npos;
      normal_exits += s.rfind("Normal exit (", 0) == 0;
    }
    EXPECT_EQ(announced - announced_before, runs_total);
    EXPECT_EQ(normal_exits, instances * (round + 1));
    announced_before = announced;
  }
}

// Two table lines with one identifier share one timestamp file and so one
// lock.  While a job of either line may still run, another instance must
// skip the job: the lock lasts until the last of them has ended, also when
// the other line is not due or ends first.
struct TwinCase {
  const char* label;
  std::string first, second;           // the two lines' period and delay, before "dup"
  const char* before_second_instance;  // what the first instance has logged by then
};

void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.label; }

class Twins : public Sandbox, public ::testing::WithParamInterface<TwinCase> {};

TEST_P(Twins, SecondInstanceSkipsTheJobWhileItRuns) {
  const TwinCase& c = GetParam();
  std::string release = path("release");
  std::string runs = path("runs");
  // Only the waiting line counts its runs; the other is over at once.
  std::string waiting = "echo run >> " + runs + "; " + wait_for_file(release);
  if (c.first.rfind("1 ", 0) == 0 && c.second.rfind("7 ", 0) == 0)
    write_table(c.first + " dup " + waiting + "\n" + c.second + " dup true\n");
  else
    write_table(c.first + " dup true\n" + c.second + " dup " + waiting + "\n");
  // Two days old: due for a period of 1 and 0, not for 7.
  write_file("spool/dup", "20240120\n");
  pid_t first = spawn_scheduler({"-d"}, at());
  ASSERT_TRUE(wait_for_log(c.before_second_instance));
  pid_t second = spawn_scheduler({"-d"}, at());
  ASSERT_TRUE(wait_for_log("Normal exit ("));
  write_file("release", "");
  EXPECT_EQ(finish(first).status, 0);
  EXPECT_EQ(finish(second).status, 0);

  std::vector<std::string> of_second;
  for (const oberlag_test::LogEntry& e : log())
    if (e.pid == second) of_second.push_back(e.text);
  EXPECT_EQ(count_of(of_second, "Job `dup' locked by another oberlag - skipping"),
            c.first == c.second ? 2 : 1);
  EXPECT_EQ(count_of(of_second, "Job `dup' started"), 0);
  EXPECT_EQ(lines_of(read_file("runs")).size(), 1u) << "the job ran twice at once";
}

INSTANTIATE_TEST_SUITE_P(Faults, Twins,
                         ::testing::Values(
                             // The later line is not due: testing it must not let the lock go.
                             TwinCase{"LaterLineNotDue", "1 0", "7 0", "Job `dup' started"},
                             // Both due: the line that ends first must not let the lock go while
                             // the other still runs.  A period of 0 is due again for the second
                             // instance although the first line's end has stamped the file.
                             TwinCase{"EarlierLineEndsFirst", "0 0", "0 0",
                                      "Job `dup' terminated"}),
                         [](const auto& tested) { return std::string(tested.param.label); });

// A run short of descriptors gives the lock of a due job back after its
// due test, and takes it again just before the job's start.  Another
// instance that runs the job meanwhile, or holds it then, keeps it from
// running twice: the first instance skips it, with the notice, and the
// job ran exactly once.
struct GivenBackCase {
  const char* label;
  const char* other;   // b's command in the other instance
  bool other_first;    // the other instance's run of b ends before a's
  const char* notice;  // the first instance's
};

void PrintTo(const GivenBackCase& c, std::ostream* os) { *os << c.label; }

class GivenBack : public Instances, public ::testing::WithParamInterface<GivenBackCase> {};

TEST_P(GivenBack, ALockGivenBackIsTakenAgainBeforeTheStart) {
  const GivenBackCase& c = GetParam();
  std::string ran = path("ran");
  write_file("spool/a", old_stamp);
  write_file("spool/b", old_stamp);
  // a holds its stamp from the due test on and runs first; b, the second
  // in table order, finds no place left to hold its stamp.
  write_table("1 0 a sleep 2\n1 0 b echo first >> " + ran + "\n");
  write_file("table2", std::string("1 0 b ") + c.other + "; echo other >> " + ran + "\n");
  write_file(
      "limited",
      "#!/bin/sh\nulimit -n 16 || exit 99\nexec " + oberlag_test::oberlag_binary() + " \"$@\"\n",
      0755);
  oberlag_test::RunOptions o = oberlag_test::at();
  o.argv0 = path("limited");
  pid_t first = spawn_scheduler({"-d", "-s"}, o);
  ASSERT_TRUE(wait_for_log("Job `a' started"));
  pid_t other = spawn({"-d", "-S", spool(), "-t", path("table2")}, oberlag_test::at());
  ASSERT_TRUE(wait_for_log("Job `b' started"));
  if (c.other_first) {
    ASSERT_TRUE(wait_for_log("Job `b' terminated"));
  }
  EXPECT_EQ(finish(first).status, 0);
  EXPECT_EQ(finish(other).status, 0);
  std::vector<std::string> texts = log_texts();
  EXPECT_EQ(oberlag_test::count_of(texts, c.notice), 1) << "the first instance skipped b";
  EXPECT_EQ(oberlag_test::count_of(texts, "Job `b' started"), 1);
  EXPECT_EQ(read_file("ran"), "other\n");
  EXPECT_EQ(read_file("spool/b"), oberlag_test::start_stamp);
  EXPECT_EQ(read_file("spool/a"), oberlag_test::start_stamp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GivenBack,
    ::testing::Values(GivenBackCase{"RunMeanwhile", "true", true,
                                    "Job `b' was run by another oberlag meanwhile - skipping"},
                      GivenBackCase{"RunningThen", "sleep 4", false,
                                    "Job `b' locked by another oberlag - skipping"}),
    [](const auto& tested) { return std::string(tested.param.label); });

}  // namespace
