// A job's output kept with its run record, through the real binaries:
// kept whether or not it was mailed, a machine without a mail system as
// a normal one when the output was kept, an empty MAILTO as "no mail",
// the head and the tail of a long output, a copy cut short that is never
// shown, and oberlag-status --output and --json telling what was kept.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "record_file.h"
#include "status_util.h"
#include "test_util.h"

namespace status_test {
namespace {

using oberlag_test::position_of;

class OutputTest : public oberlag_test::RecordsSandbox {
 protected:
  // A run of the scheduler in the foreground on the test's day, with the
  // records when `records` is set.
  oberlag_test::RunResult run_jobs(bool records = true, const std::vector<std::string>& env = {}) {
    std::vector<std::string> a = {"-d", "-t", table(), "-S", spool()};
    if (records) a.insert(a.end(), {"-r", this->records()});
    oberlag_test::RunOptions o = oberlag_test::at();
    o.env = env;
    return run(a, o);
  }
  oberlag_test::RunResult output_of(const std::string& job) {
    return status_now({"-r", records(), "--output", job});
  }
  // The texts logged at a severity.
  std::vector<std::string> logged_at(int severity) {
    std::vector<std::string> texts;
    for (const oberlag_test::LogEntry& e : log())
      if (e.severity == severity) texts.push_back(e.text);
    return texts;
  }
  oberlag_test::RecordFile record(const std::string& job) {
    return oberlag_test::whole_record(read_file("records/" + job));
  }
  std::string kept_output(const std::string& job) {
    return oberlag_test::kept_output_of(read_file("records/" + job),
                                        read_file("records/kept output/" + job));
  }
};

constexpr const char* kept_notice = "Job `j' output kept in its run record (no mail system)";
constexpr const char* no_sendmail = "Can't find sendmail at /usr/sbin/sendmail, not mailing output";

// No /usr/sbin/sendmail: with -r the output is kept and the run is a
// clean one (a notice, exit 0, --check OK, --output shows it); without
// -r nothing could keep it, and the error and exit 1 stay.  A mailer
// that is there and fails is an error with -r too.
struct MailSystemCase {
  const char* label;
  bool records;
  bool mailer_present;  // else no /usr/sbin/sendmail at all
  int mailer_exit;
  int status;         // of the run
  const char* error;  // logged at LOG_ERR; nullptr: none
  bool notice;        // kept_notice at LOG_NOTICE
};

void PrintTo(const MailSystemCase& c, std::ostream* os) { *os << c.label; }

class MailSystem : public OutputTest, public ::testing::WithParamInterface<MailSystemCase> {};

TEST_P(MailSystem, OutputKeptOrTheErrorStays) {
  const MailSystemCase& c = GetParam();
  if (c.mailer_present)
    set_mailer(c.mailer_exit);
  else
    remove_mailer();
  write_table("1 0 j echo hello; echo world >&2\n");
  oberlag_test::RunResult r = run_jobs(c.records);
  EXPECT_EQ(r.status, c.status) << r.err;
  std::vector<std::string> errors = logged_at(LOG_ERR);
  if (c.error == nullptr)
    EXPECT_TRUE(errors.empty()) << errors[0];
  else
    EXPECT_NE(position_of(errors, c.error), -1) << r.err;
  EXPECT_EQ(position_of(logged_at(LOG_NOTICE), kept_notice) != -1, c.notice) << r.err;
  EXPECT_EQ(position_of(log_texts(), no_sendmail) != -1, !c.mailer_present && !c.records);
  if (!c.records) return;

  oberlag_test::RunResult out = output_of("j");
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "hello\nworld\n");
  EXPECT_EQ(out.err, "");
  oberlag_test::RunResult check = status_now({"-r", records(), "--on", "2024-01-22", "--check"});
  if (c.status == 0) {
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.rfind("OBERLAG OK - 1 job |", 0), 0u) << check.out;
  } else {
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find("j mail failed"), std::string::npos) << check.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MailSystem,
    ::testing::Values(
        MailSystemCase{"NoSendmailWithRecords", true, false, 0, 0, nullptr, true},
        MailSystemCase{"NoSendmailWithoutRecords", false, false, 0, 1, no_sendmail, false},
        MailSystemCase{"MailerFailsWithRecords", true, true, 75, 1,
                       "Tried to mail output of job `j', but mailer process (/usr/sbin/sendmail) "
                       "exited with ststus 75",
                       false},
        MailSystemCase{"MailedAndKept", true, true, 0, 0, nullptr, false}),
    [](const auto& tested) { return std::string(tested.param.label); });

// An empty MAILTO, on a table line or in the environment, means "no
// mail": no mailer is started, nothing is an error, and -r keeps the
// output, from after the header.  A job below another MAILTO is mailed.
TEST_F(OutputTest, AnEmptyMailtoMailsNothing) {
  write_table("MAILTO=\n1 0 quiet echo kept only\nMAILTO=ops\n1 0 loud echo mailed\n");
  oberlag_test::RunResult r = run_jobs();
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<oberlag_test::MailCall> mails = this->mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].argv.back(), "ops");
  EXPECT_TRUE(logged_at(LOG_ERR).empty()) << logged_at(LOG_ERR)[0];
  EXPECT_NE(position_of(log_texts(), "Job `quiet' terminated"), -1);
  EXPECT_NE(position_of(log_texts(), "Job `loud' terminated (mailing output)"), -1);
  EXPECT_EQ(record("quiet")["last_mail"], "none");
  EXPECT_EQ(output_of("quiet").out, "kept only\n");
  EXPECT_EQ(output_of("loud").out, "mailed\n");

  // From the environment, and without -r: no mailer and no error either.
  write_table("1 0 quiet echo lost\n");
  r = run_jobs(false, {"MAILTO="});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(this->mails().size(), 1u) << "no mailer more";
  EXPECT_TRUE(logged_at(LOG_ERR).empty()) << logged_at(LOG_ERR)[0];
}

// 1 MiB of output: its first 16 KiB, one line that says how much was left
// out, and its last 48 KiB, and the record's slots whole beside them.  A
// later run with less output leaves no byte of the longer copy behind.
TEST_F(OutputTest, ALongOutputKeepsItsHeadAndTail) {
  // The 16384th byte falls inside a line.
  write_table("1 0 j seq 1 200000 | head -c 1048576 | tee " + path("full") + "\n");
  ASSERT_EQ(run_jobs().status, 0);
  std::string full = read_file("full");
  ASSERT_EQ(full.size(), 1048576u);
  std::string head = full.substr(0, 16384), tail = full.substr(full.size() - 49152);
  ASSERT_NE(head.back(), '\n') << "the cut falls inside a line";
  std::string expected = head + "\n[... 983040 bytes left out ...]\n" + tail;

  oberlag_test::RecordFile rec = record("j");
  EXPECT_EQ(rec["state"], "ended");
  EXPECT_EQ(rec["last_result"], "ok");
  EXPECT_EQ(rec["last_output_bytes"], "1048576");
  EXPECT_EQ(rec["output_kept"], std::to_string(expected.size()));
  EXPECT_EQ(kept_output("j"), expected);
  ASSERT_EQ(rec.runs.size(), 1u);
  EXPECT_EQ(rec.runs[0].substr(rec.runs[0].rfind(' ') + 1), std::to_string(expected.size()));
  oberlag_test::RunResult out = output_of("j");
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(out.out == expected) << out.out.size();

  // 64 KiB exactly is kept whole.
  write_table("1 0 j head -c 65536 " + path("full") + "\n");
  write_file("spool/j", oberlag_test::old_stamp, 0600);
  ASSERT_EQ(run_jobs().status, 0);
  rec = record("j");  // whose size must be the slots and the new copy alone
  EXPECT_EQ(rec["output_kept"], "65536");
  EXPECT_TRUE(output_of("j").out == full.substr(0, 65536));

  // Nothing written: nothing kept, and the file is the slots alone.
  write_table("1 0 j true\n");
  write_file("spool/j", oberlag_test::old_stamp, 0600);
  ASSERT_EQ(run_jobs().status, 0);
  EXPECT_EQ(record("j")["output_kept"], "");
  EXPECT_EQ(read_file("records/j").size(), 4096u);
}

// The output file in a file system of its own (a tmpfs, as /tmp often
// is), which the kernel may refuse to copy from into the records' in one
// call: the copy is the same.
TEST_F(OutputTest, KeptFromAnotherFileSystem) {
  write_table("1 0 j seq 1 20000\n");
  ASSERT_EQ(run_jobs().status, 0);
  std::string here = kept_output("j");
  ASSERT_GT(here.size(), 65536u);
  write_file("spool/j", oberlag_test::old_stamp, 0600);
  // The sandbox's /dev is a tmpfs of its own.
  ASSERT_EQ(run_jobs(true, {"TMPDIR=/dev"}).status, 0);
  EXPECT_EQ(record("j")["output_kept"], std::to_string(here.size()));
  EXPECT_TRUE(kept_output("j") == here);
  EXPECT_TRUE(output_of("j").out == here);
}

// A copy cut short (a crash while it was written, or after it and before
// its slot) is never shown as the output of a run: at any length short of
// the whole, or with a byte changed, --output has nothing to show, and
// the record itself still reads.
TEST_F(OutputTest, ACopyCutShortIsNeverShown) {
  write_table("1 0 j seq 1 20000\n");
  ASSERT_EQ(run_jobs().status, 0);
  const std::string copy_path = "records/kept output/j";
  std::string copy = read_file(copy_path);
  size_t kept = copy.size();
  ASSERT_GT(kept, 65536u) << "cut to its head and tail";
  ASSERT_EQ(output_of("j").status, 0);
  for (size_t len : {size_t{0}, size_t{1}, size_t{16384}, kept / 2, kept - 1}) {
    SCOPED_TRACE(len);
    write_file(copy_path, copy.substr(0, len), 0600);
    oberlag_test::RunResult out = output_of("j");
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "oberlag-status: no output of the last run of job `j' is kept\n");
    Json doc = status_now_json({"-r", records()});
    EXPECT_EQ(job_at_line(doc, 1)["last_result"].s, "ok") << "the record reads";
    EXPECT_TRUE(doc["warnings"].items.empty());
  }
  // The copy of a later run whose slot never came: as long, other bytes.
  std::string other = copy;
  other[kept / 2] ^= 1;
  write_file(copy_path, other, 0600);
  EXPECT_EQ(output_of("j").status, 1);
  write_file(copy_path, copy, 0600);
  EXPECT_EQ(output_of("j").status, 0);
}

// --output of a job that kept nothing says so and exits 1; of a pattern
// that matches no job, the usual error and 2; of a pattern of several
// jobs, each under its name.
TEST_F(OutputTest, OutputOfJobsWithNothingAndOfNone) {
  write_table("1 0 silent true\n1 0 talks echo hi\n1 0 tells echo ho\n");
  ASSERT_EQ(run_jobs().status, 0);
  oberlag_test::RunResult r = output_of("silent");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "oberlag-status: no output of the last run of job `silent' is kept\n");
  r = output_of("nope");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "oberlag-status: no job of " + table() + " matches `nope'\n");
  r = output_of("t*");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "==> talks <==\nhi\n\n==> tells <==\nho\n");
  // Without records nothing can be kept.
  r = status_now({"--output", "talks"});
  EXPECT_EQ(r.status, 1);
  r = status_now({"-r", records(), "--output", "talks", "tells"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--output names its job"), std::string::npos) << r.err;
}

// --json: output_kept next to last_output_bytes, and for each run of the
// history whether its output was mailed, kept, or both.
TEST_F(OutputTest, JsonSaysWhatWasKeptAndMailed) {
  write_table("1 0 j echo twelve bytes\n1 0 silent true\n");
  ASSERT_EQ(run_jobs().status, 0);  // mailed and kept
  remove_mailer();
  for (const char* day : {"2024-01-23", "2024-01-24"}) {
    oberlag_test::RunOptions o = oberlag_test::at(day);
    ASSERT_EQ(run_scheduler({"-d"}, o).status, 0);
  }
  Json doc = status_now_json({"-r", records()});
  const Json& j = job_at_line(doc, 1);
  EXPECT_EQ(j["last_output_bytes"].n, 13);
  EXPECT_EQ(j["output_kept"].n, 13);
  const Json& history = j["history"];
  ASSERT_EQ(history.items.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(history.items[i]["kept"].b);
    EXPECT_EQ(history.items[i]["mailed"].kind, Json::boolean);
    EXPECT_EQ(history.items[i]["mailed"].b, i == 2);
  }
  const Json& silent = job_at_line(doc, 2);
  EXPECT_EQ(silent["last_output_bytes"].n, 0);
  EXPECT_EQ(silent["output_kept"].n, 0);
  EXPECT_FALSE(silent["history"].items[0]["kept"].b);
  EXPECT_FALSE(silent["history"].items[0]["mailed"].b);
}

// --user reads the kept output from the user's own records.
TEST_F(OutputTest, UserReadsTheirOwnRecords) {
  write_file("config/oberlagtab", "1 0 sync echo synced\n");
  write_file("state/oberlag/spool/other", "");
  ASSERT_EQ(mkdir(path("state/oberlag/records").c_str(), 0755), 0);
  ASSERT_EQ(run({"-d", "-t", path("config/oberlagtab"), "-S", path("state/oberlag/spool"), "-r",
                 path("state/oberlag/records")},
                oberlag_test::at())
                .status,
            0);
  oberlag_test::RunOptions o;
  o.argv0 = status_binary();
  o.env = {"XDG_CONFIG_HOME=" + path("config"), "XDG_STATE_HOME=" + path("state")};
  oberlag_test::RunResult r = run({"--user", "--output", "sync"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "synced\n");
}

}  // namespace
}  // namespace status_test
