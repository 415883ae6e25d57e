// What the records let oberlag-status tell that it could not before: the
// last ten runs of a job, newest first; the due facts for a reader who may
// not open the stamps, the same as root's; and the failure of one line of
// a shared identifier as the job's failure.
#include <unistd.h>

#include <string>
#include <vector>

#include "status_util.h"
#include "test_util.h"

namespace status_test {
namespace {

class HistoryTest : public oberlag_test::RecordsSandbox {
 protected:
  oberlag_test::RunResult run_on(const std::string& day,
                                 const std::vector<std::string>& more = {}) {
    std::vector<std::string> a = {"-d"};
    a.insert(a.end(), more.begin(), more.end());
    return run_scheduler(a, oberlag_test::at(day + " 10:00:00"));
  }
};

std::string day_of(int n) {
  char buf[16];
  snprintf(buf, sizeof buf, "2024-03-%02d", n);
  return buf;
}

// Twelve daily runs, each exiting with its day of the month: the history
// keeps the last ten, newest first, in the text and in the JSON.
TEST_F(HistoryTest, TheLastTenRunsNewestFirst) {
  write_table("1 0 daily exit $(date +%d)\n1 0 other true\n");
  for (int d = 1; d <= 12; d++) ASSERT_EQ(run_on(day_of(d)).status, 0) << d;

  oberlag_test::RunResult r = status_now({"-r", records(), "--history", "daily"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = oberlag_test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 11u) << r.out;
  EXPECT_EQ(lines[0].rfind("JOB", 0), 0u) << lines[0];
  for (int i = 0; i < 10; i++) {
    int day = 12 - i;
    SCOPED_TRACE(lines[static_cast<size_t>(i) + 1]);
    auto cells = text_row(lines[0] + "\n" + lines[static_cast<size_t>(i) + 1] + "\n", "daily");
    EXPECT_EQ(cells["START"], day_of(day) + " 10:00");
    EXPECT_EQ(cells["RESULT"], "exit " + std::to_string(day));
    EXPECT_EQ(cells["LINE"], "1");
    EXPECT_EQ(cells["MAIL"], "none");
  }

  Json doc = status_now_json({"-r", records()});
  const Json& history = job_at_line(doc, 1)["history"];
  ASSERT_EQ(history.items.size(), 10u);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(history.items[static_cast<size_t>(i)]["result"].s, "exit");
    EXPECT_EQ(history.items[static_cast<size_t>(i)]["exit_status"].n, 12 - i);
  }
  EXPECT_EQ(job_at_line(doc, 2)["history"].items.size(), 10u);
  EXPECT_EQ(job_at_line(doc, 1)["first_seen"].n, 1709287200) << "2024-03-01 10:00 UTC";
}

// A monitoring agent that may not open the 0600 stamps computes from the
// records the same due facts as root from the stamps, on any day, for
// jobs that ran and for jobs marked done with -u.
TEST_F(HistoryTest, AnUnprivilegedReaderGetsTheSameDueDates) {
  write_table("1 0 daily true\n7 0 weekly true\n@monthly 0 monthly true\n30 0 marked true\n");
  ASSERT_EQ(run_on("2024-01-20", {"-u", "marked"}).status, 0);
  ASSERT_EQ(run_on("2024-01-22", {"daily", "weekly", "monthly"}).status, 0);
  for (const char* on : {"2024-01-22", "2024-01-23", "2024-01-29", "2024-02-22", "2024-03-30"}) {
    SCOPED_TRACE(on);
    Json root = status_now_json({"-r", records(), "--on", on});
    Json nobody = status_now_json({"-r", records(), "--on", on}, true);
    ASSERT_EQ(root["jobs"].items.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
      const Json& a = root["jobs"].items[i];
      const Json& b = nobody["jobs"].items[i];
      SCOPED_TRACE(a["name"].s);
      EXPECT_EQ(a["due_from"].s, "stamp");
      EXPECT_EQ(b["due_from"].s, "record");
      EXPECT_EQ(b["stamp"].s, "unreadable");
      for (const char* member : {"last_run", "next_due"})
        EXPECT_EQ(a[member].s, b[member].s) << member;
      EXPECT_EQ(a["due"].b, b["due"].b);
      EXPECT_EQ(a["due"].kind, Json::boolean);
      EXPECT_EQ(a["overdue_days"].kind, b["overdue_days"].kind);
      EXPECT_EQ(a["overdue_days"].n, b["overdue_days"].n);
    }
  }
  Json doc = status_now_json({"-r", records(), "--on", "2024-01-22"}, true);
  EXPECT_EQ(job_at_line(doc, 4)["last_run"].s, "2024-01-20");
  EXPECT_EQ(job_at_line(doc, 1)["last_run"].s, "2024-01-22");
}

// One line of two sharing an identifier fails: the job failed, and the
// check names it, once.
TEST_F(HistoryTest, TheFailureOfOneLineShows) {
  write_table("1 0 backup sleep 0.2; exit 23\n1 0 backup sleep 0.5\n");
  ASSERT_EQ(run_on("2024-01-22").status, 0);
  oberlag_test::RunResult k = status_now({"-r", records(), "--check", "--on", "2024-01-22"});
  EXPECT_EQ(k.status, 2) << k.out;
  EXPECT_EQ(k.out.rfind("OBERLAG CRITICAL - 1 of 1 job: backup exit 23 | ", 0), 0u) << k.out;
  Json doc = status_now_json({"-r", records()});
  EXPECT_EQ(job_at_line(doc, 1)["last_line"].n, 1);
}

}  // namespace
}  // namespace status_test
