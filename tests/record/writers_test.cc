// Records that more than one writer changes during a run: a -u in the
// middle of a run, two schedulers with their own spools on one records
// directory, and a run that has run out of descriptors.  Whatever else
// writes a record, every run's end is in it and in its history.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "record_file.h"
#include "test_util.h"

using namespace oberlag_test;

namespace {

class RecordWriters : public RecordsSandbox {
 protected:
  // Waits until the log holds the text n times.
  bool wait_for_count(const std::string& text, int n) {
    for (int i = 0; i < 3000; i++) {
      if (count_of(log_texts(), text) >= n) return true;
      usleep(10000);
    }
    return false;
  }
};

// Two -u while the job runs each write the stamp's date into the record;
// the run's end, written after them, is the record's and its history's.
TEST_F(RecordWriters, UpdatesDuringARunLoseNothingOfIt) {
  write_table("1 0 j " + wait_for_file(path("release")) + "; exit 7\n");
  pid_t invoker = spawn_scheduler({"-d"}, at());
  ASSERT_TRUE(wait_for_log("Job `j' started"));
  // The harness waits for every process at once: each -u is seen done
  // by its notice.
  pid_t updates[2];
  for (int i = 0; i < 2; i++) {
    updates[i] = spawn_scheduler({"-d", "-u"}, at());
    ASSERT_TRUE(wait_for_count("Updated timestamp for job `j' to 2024-01-22", i + 1));
  }
  write_file("release", "");
  EXPECT_EQ(finish(invoker).status, 0);
  for (pid_t u : updates) EXPECT_EQ(finish(u).status, 0);
  RecordFile rec = record("j");
  EXPECT_EQ(rec["state"], "ended");
  EXPECT_EQ(rec["last_result"], "exit");
  EXPECT_EQ(rec["last_exit_status"], "7");
  ASSERT_EQ(rec.runs.size(), 1u);
  EXPECT_NE(rec.runs[0].find(" exit 7 "), std::string::npos) << rec.runs[0];
  EXPECT_EQ(rec["stamp"], "2024-01-22");
}

// Two schedulers, each with its own spool, run the same job at once: both
// runs are in the history, the one that ended last first.
TEST_F(RecordWriters, TwoSpoolsOnOneDirectoryKeepBothRuns) {
  ASSERT_EQ(mkdir(path("spool2").c_str(), 0755), 0);
  write_file("table2", "1 0 j " + wait_for_file(path("release2")) + "; exit 4\n");
  write_table("1 0 j " + wait_for_file(path("release1")) + "; exit 3\n");
  pid_t first = spawn_scheduler({"-d"}, at());
  ASSERT_TRUE(wait_for_count("Job `j' started", 1));
  pid_t second =
      spawn({"-d", "-S", path("spool2"), "-t", path("table2"), "-r", path("records")}, at());
  ASSERT_TRUE(wait_for_count("Job `j' started", 2));
  write_file("release1", "");
  ASSERT_TRUE(wait_for_count("Job `j' terminated (exit status: 3)", 1));
  write_file("release2", "");
  EXPECT_EQ(finish(first).status, 0);
  EXPECT_EQ(finish(second).status, 0);
  RecordFile rec = record("j");
  EXPECT_EQ(rec["state"], "ended");
  EXPECT_EQ(rec["last_exit_status"], "4");
  ASSERT_EQ(rec.runs.size(), 2u);
  EXPECT_NE(rec.runs[0].find(" exit 4 "), std::string::npos) << rec.runs[0];
  EXPECT_NE(rec.runs[1].find(" exit 3 "), std::string::npos) << rec.runs[1];
}

// -r naming the spool directory would put records where the stamps are:
// refused, once, and the stamps stay stamps, so that a yearly job runs
// once a year.
TEST_F(RecordWriters, TheSpoolIsNoRecordsDirectory) {
  write_table("@yearly 0 y echo ran\n1 0 d true\n");
  std::vector<std::string> spool_args = {"-d", "-S", spool(), "-t", table(), "-r", spool()};
  for (int run_no = 0; run_no < 2; run_no++) {
    SCOPED_TRACE("run " + std::to_string(run_no));
    RunOptions o = at(run_no == 0 ? "2024-01-22 10:00:00" : "2024-01-23 10:00:00");
    RunResult r = run(spool_args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(log_texts(),
                       "Can't keep run records in " + spool() + ": it is the spool directory"),
              run_no + 1)
        << r.err;
  }
  EXPECT_EQ(read_file("spool/y"), start_stamp);
  EXPECT_EQ(read_file("spool/d"), "20240123\n");
  EXPECT_EQ(count_of(log_texts(), "Job `y' started"), 1);
  EXPECT_EQ(mails().size(), 1u);
}

// A run short of descriptors starts a job only with every descriptor of
// its life in hand, and the next one when a running job has ended and
// freed its share: under a limit far below what all the jobs at once
// would hold, every job runs once, is stamped and recorded, and its
// output mailed and kept; nothing is skipped and the run ends well.
struct ShortageCase {
  const char* label;
  int limit;  // soft and hard
  int jobs;
  const char* command;
  const char* output;  // what each writes
};

void PrintTo(const ShortageCase& c, std::ostream* os) { *os << c.label; }

class DescriptorShortage : public RecordWriters,
                           public ::testing::WithParamInterface<ShortageCase> {};

TEST_P(DescriptorShortage, EveryJobRunsOnceAndIsRecorded) {
  const ShortageCase& c = GetParam();
  write_file("few-descriptors",
             "#!/bin/sh\nulimit -n " + std::to_string(c.limit) + "\nexec " + oberlag_binary() +
                 " \"$@\"\n",
             0755);
  std::string table_text;
  for (int i = 0; i < c.jobs; i++)
    table_text += "1 0 j" + std::to_string(i) + " " + c.command + "\n";
  write_table(table_text);
  RunOptions o = at();
  o.argv0 = path("few-descriptors");
  RunResult r = run_scheduler({"-d"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> texts = log_texts();
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find("skipped"), std::string::npos) << t;
    EXPECT_EQ(t.find("Can't keep run records"), std::string::npos) << t;
    EXPECT_EQ(t.find("could not be written"), std::string::npos) << t;
  }
  EXPECT_EQ(texts.back(), "Normal exit (" + std::to_string(c.jobs) + " jobs run)");
  std::vector<MailCall> sent = mails();
  EXPECT_EQ(sent.size(), *c.output != '\0' ? static_cast<size_t>(c.jobs) : 0u);
  for (int i = 0; i < c.jobs; i++) {
    std::string job = "j" + std::to_string(i);
    SCOPED_TRACE(job);
    EXPECT_EQ(count_of(texts, "Job `" + job + "' started"), 1);
    EXPECT_EQ(read_file("spool/" + job), start_stamp);
    RecordFile rec = record(job);
    EXPECT_EQ(rec["state"], "ended");
    EXPECT_EQ(rec["last_result"], "ok");
    EXPECT_EQ(rec.runs.size(), 1u);
    EXPECT_EQ(kept_output(job), c.output);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorShortage,
    ::testing::Values(ShortageCase{"ThreeHundredUnder256", 256, 300, "true", ""},
                      ShortageCase{"FortyPrintingUnder24", 24, 40, "echo x", "x\n"},
                      ShortageCase{"FortyLongerOnesUnder64", 64, 40, "sleep 1; echo x", "x\n"}),
    [](const auto& tested) { return std::string(tested.param.label); });

// A records directory that its group may write: refused, once, with
// nothing recorded there, when the group holds another user; used when it
// is the owner's private group.
TEST_F(RecordWriters, AGroupThatHoldsOthersMakesTheDirectoryUnusable) {
  write_table("1 0 j exit 4\n");
  ASSERT_EQ(chown(path("records").c_str(), 0, 4242), 0);
  ASSERT_EQ(chmod(path("records").c_str(), 0775), 0);
  std::string refusal =
      "Can't keep run records in " + path("records") + ": members of its group may write to it";
  {
    ExtraGroups groups(path("group"), "oberlagshared:x:4242:nobody\n");
    RunResult r = run_scheduler({"-d"}, at());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(log_texts(), refusal), 1) << r.err;
    EXPECT_NE(access(path("records/j").c_str(), F_OK), 0) << "nothing recorded there";
  }
  ExtraGroups groups(path("group"), "oberlagown:x:4242:\n");
  write_file("spool/j", old_stamp);
  RunResult r = run_scheduler({"-d"}, at());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(log_texts(), refusal), 1) << "not again";
  EXPECT_EQ(record("j")["last_exit_status"], "4");
}

}  // namespace
