// How the last run ended, what it took and when the job last succeeded,
// from the records of the real scheduler and from records written here
// to reach the longer durations; as root and as an unprivileged reader.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "record_file.h"
#include "status_util.h"

namespace status_test {
namespace {

// The two runs of every case: a success, then the command of the case.
constexpr const char* first_run = "2024-01-22 10:00:00";
constexpr const char* second_run = "2024-01-23 10:00:00";
constexpr long long first_epoch = 1705917600;
constexpr long long second_epoch = first_epoch + 86400;

class ResultsTest : public oberlag_test::RecordsSandbox {
 protected:
  // status: 1 for a run that gives its job up.
  void run_at(const char* when, int status = 0) {
    oberlag_test::RunOptions at;
    at.fake_time = when;
    oberlag_test::RunResult r = run_scheduler({"-d"}, at);
    EXPECT_EQ(r.status, status) << r.err;
  }
};

struct ResultCase {
  const char* label;
  const char* command;
  bool read_only_tmp;  // the job is given up before it starts
  const char* result;  // the RESULT cell
  const char* last_result;
  int exit_status;  // -1: null
  int signal;       // -1: null
  bool ran;         // it started, and so has a duration
};

const ResultCase result_cases[] = {
    {"ok", "true", false, "ok", "ok", 0, -1, true},
    {"exit 23", "exit 23", false, "exit 23", "exit", 23, -1, true},
    {"signal 9", "kill -9 $$", false, "signal 9", "signal", -1, 9, true},
    {"skipped", "true", true, "skipped", "skipped", -1, -1, false},
};

void expect_number(const Json& v, long long want, const std::string& what) {
  if (want == -1) {
    EXPECT_EQ(v.kind, Json::null) << what;
  } else {
    EXPECT_EQ(v.kind, Json::number) << what;
    EXPECT_EQ(v.n, want) << what;
  }
}

TEST_F(ResultsTest, TheLastRunAndTheLastSuccess) {
  for (const ResultCase& c : result_cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(system(("rm -rf " + spool() + "/* " + records() + "/*").c_str()), 0);
    write_table("1 0 j true\n");
    run_at(first_run);
    std::string table_text = "1 0 j " + std::string(c.command) + "\n";
    if (c.read_only_tmp) {
      std::string ro = path("read-only-tmp");
      ASSERT_TRUE(mkdir(ro.c_str(), 0777) == 0 || errno == EEXIST);
      ASSERT_EQ(mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr), 0);
      ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
      table_text = "TMPDIR=" + ro + "\n" + table_text;
    }
    write_table(table_text);
    run_at(second_run, c.read_only_tmp ? 1 : 0);
    if (c.read_only_tmp) {
      ASSERT_EQ(umount(path("read-only-tmp").c_str()), 0);
    }

    oberlag_test::RecordFile rec = oberlag_test::newest_record_slot(read_file("records/j"));
    ASSERT_TRUE(rec.whole);
    auto value = [&](const std::string& key) {
      EXPECT_EQ(rec.keys.count(key), 1u) << key;
      std::string v = rec[key];
      return v.empty() ? -1 : std::stoll(v);
    };
    long long took = c.ran ? value("last_end") - value("last_start") : -1;
    long long success = value("last_success");
    EXPECT_GE(success, std::string(c.result) == "ok" ? second_epoch : first_epoch);
    EXPECT_LT(success, (std::string(c.result) == "ok" ? second_epoch : first_epoch) + 60);

    for (bool as_nobody : {false, true}) {
      SCOPED_TRACE(as_nobody ? "as nobody" : "as root");
      const std::vector<std::string> args = {"-r", records(), "--on", "2024-01-23"};
      oberlag_test::RunResult r = status_now(args, as_nobody);
      EXPECT_EQ(r.status, 0) << r.err;
      // With the stamp's date from the record, a reader who may not open
      // the stamp lacks nothing, and warns about nothing.
      EXPECT_EQ(r.err, "");
      auto cells = text_row(r.out, "j");
      EXPECT_EQ(cells["RESULT"], c.result) << r.out;
      EXPECT_EQ(cells["DURATION"], took == -1 ? "-" : std::to_string(took) + "s") << r.out;
      EXPECT_EQ(cells["LAST SUCCESS"],
                std::string(c.result) == "ok" ? "2024-01-23 10:00" : "2024-01-22 10:00")
          << r.out;
      EXPECT_EQ(cells["STATE"], "idle");
      // The stamps are root's alone; the record tells others what they say.
      EXPECT_EQ(cells["LAST RUN"], c.read_only_tmp ? "2024-01-22" : "2024-01-23");
      EXPECT_EQ(cells["DUE"], c.read_only_tmp ? "yes" : "no");

      Json doc = status_now_json(args, as_nobody);
      EXPECT_EQ(doc["records"].s, records());
      const Json& row = doc["jobs"].items.at(0);
      EXPECT_EQ(row["last_result"].s, c.last_result);
      expect_number(row["last_exit_status"], c.exit_status, "last_exit_status");
      expect_number(row["last_signal"], c.signal, "last_signal");
      expect_number(row["last_duration"], took, "last_duration");
      expect_number(row["last_start"], c.ran ? value("last_start") : -1, "last_start");
      expect_number(row["last_end"], value("last_end"), "last_end");
      expect_number(row["last_success"], success, "last_success");
      EXPECT_EQ(row["last_mail"].kind, c.ran ? Json::string : Json::null);
      EXPECT_EQ(row["stamp"].s, as_nobody ? "unreadable" : "date");
      EXPECT_EQ(row["due_from"].s, as_nobody ? "record" : "stamp");
      EXPECT_EQ(row["due"].kind, Json::boolean);

      std::vector<std::string> check = args;
      check.push_back("--check");
      oberlag_test::RunResult k = status_now(check, as_nobody);
      bool ok = std::string(c.result) == "ok";
      EXPECT_EQ(k.status, ok ? 0 : 2);
      EXPECT_EQ(k.out,
                std::string(ok ? "OBERLAG OK - 1 job"
                               : std::string("OBERLAG CRITICAL - 1 of 1 job: j ") + c.result) +
                    check_perfdata(1, ok ? 0 : 1, 0, 0) + "\n");

      std::vector<std::string> prom = args;
      prom.push_back("--prometheus");
      auto samples = check_exposition(status_now(prom, as_nobody).out);
      // -1 for NaN, what no run ended tells; every family has the job.
      auto sample = [&](const std::string& family) {
        auto it = samples.find(family + "{oberlag_job=\"j\"}");
        EXPECT_NE(it, samples.end()) << family;
        return it == samples.end() || it->second == "NaN" ? -1 : std::stoll(it->second);
      };
      int exit_status = c.signal != -1 ? 128 + c.signal : c.exit_status;
      EXPECT_EQ(samples["oberlag_table_warnings"], "0");
      EXPECT_EQ(sample("oberlag_job_last_exit_status"), exit_status);
      EXPECT_EQ(sample("oberlag_job_last_duration_seconds"), took);
      EXPECT_EQ(sample("oberlag_job_last_success_timestamp_seconds"), success);
      EXPECT_EQ(sample("oberlag_job_period_seconds"), 86400);
      EXPECT_EQ(sample("oberlag_job_last_run_failed"), std::string(c.result) == "ok" ? 0 : 1);
      // The rule of the manual page, on the day after the second run.
      EXPECT_EQ(second_epoch + 86400 - sample("oberlag_job_last_success_timestamp_seconds") >
                    sample("oberlag_job_period_seconds"),
                std::string(c.result) != "ok");
    }
  }
}

// Records written here, for what a test cannot wait for.
struct WrittenCase {
  const char* label;
  const char* ended;  // the record's last_ lines
  const char *result, *duration, *success;
};

const WrittenCase written_cases[] = {
    {"a second short of a minute",
     "last_start=1705917600\nlast_end=1705917659\nlast_result=ok\nlast_exit_status=0\n"
     "last_success=1705917659\n",
     "ok", "59s", "2024-01-22 10:00"},
    {"a minute",
     "last_start=1705917600\nlast_end=1705917660\nlast_result=exit\nlast_exit_status=1\n", "exit 1",
     "1m00s", "-"},
    {"minutes", "last_start=1705917600\nlast_end=1705917784\nlast_result=signal\nlast_signal=15\n",
     "signal 15", "3m04s", "-"},
    {"hours",
     "last_start=1705917600\nlast_end=1705925100\nlast_result=ok\nlast_exit_status=0\n"
     "last_success=1705925100\n",
     "ok", "2h05m", "2024-01-22 12:05"},
    {"days",
     "last_start=1705917600\nlast_end=1706191200\nlast_result=exit\nlast_exit_status=255\n"
     "last_success=1705000000\n",
     "exit 255", "3d04h", "2024-01-11 19:06"},
    {"a clock set back",
     "last_start=1705917600\nlast_end=1705917000\nlast_result=ok\n"
     "last_exit_status=0\n",
     "ok", "0s", "-"},
    {"never ended", "", "-", "-", "-"},
};

TEST_F(ResultsTest, DurationsAndTimesOfWrittenRecords) {
  write_table("1 0 j true\n");
  for (const WrittenCase& c : written_cases) {
    SCOPED_TRACE(c.label);
    write_file("records/j", std::string("version=1\nstate=ended\n") + c.ended);
    oberlag_test::RunResult r = run_status({"-r", records()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto cells = text_row(r.out, "j");
    EXPECT_EQ(cells["RESULT"], c.result) << r.out;
    EXPECT_EQ(cells["DURATION"], c.duration) << r.out;
    EXPECT_EQ(cells["LAST SUCCESS"], c.success) << r.out;
  }
}

// What is no record of ours is said, and the row goes on without it.
TEST_F(ResultsTest, FilesThatAreNoRecords) {
  enum Kind { file, link, fifo, directory };
  struct Bad {
    const char* label;
    Kind kind;
    std::string content;  // of the file, or of the link's target
    const char* says;
  };
  const Bad bad[] = {
      {"another version", file, "version=2\nstate=ended\n", "not a record of version 1 or 2"},
      {"no state", file, "version=1\nlast_result=ok\n", "not a record of version 1 or 2"},
      {"a NUL byte", file, std::string("version=1\nstate=ended\n\0last_result=ok\n", 39),
       "not a record of version 1 or 2"},
      {"too long", file, "version=1\nstate=ended\n" + std::string(5000, '#') + "\n",
       "longer than 4096 bytes"},
      {"a link", link, "version=1\nstate=ended\nlast_result=ok\n", "a symbolic link"},
      {"a FIFO", fifo, "", "not a regular file"},
      {"a directory", directory, "", "not a regular file"},
  };
  write_table("1 0 j true\n");
  std::string at = path("records/j");
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.label);
    ASSERT_EQ(system(("rm -rf " + records() + "/*").c_str()), 0);
    switch (b.kind) {
      case file:
        write_file("records/j", b.content);
        break;
      case link:
        write_file("elsewhere", b.content);
        ASSERT_EQ(symlink(path("elsewhere").c_str(), at.c_str()), 0);
        break;
      case fifo:
        ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
        break;
      case directory:
        ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
        break;
    }
    Json doc = status_json({"-r", records()});
    const Json& row = doc["jobs"].items.at(0);
    EXPECT_EQ(row["last_result"].kind, Json::null);
    EXPECT_EQ(row["state"].s, "idle");
    ASSERT_EQ(doc["warnings"].items.size(), 1u);
    EXPECT_EQ(doc["warnings"].items[0]["text"].s, std::string("run record of job `j': ") + b.says);
  }
}

// Which records are read: those of -r, a relative path taken from the
// current directory; without -r those of /var/lib/oberlag when it exists
// and the report is of the system's own table and spool.  A records
// directory that cannot be read is a warning, and the report goes on.
TEST_F(ResultsTest, WhichRecordsAreRead) {
  write_table("1 0 j true\n");
  write_file("records/j", "version=1\nstate=ended\nlast_result=ok\nlast_exit_status=0\n");
  oberlag_test::RunOptions here;
  here.argv0 = status_binary();
  here.cwd = dir();
  oberlag_test::RunResult r =
      run({"-t", "oberlagtab", "-S", "spool", "-r", "records", "--json"}, here);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"records\":\"records\","), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"last_result\":\"ok\""), std::string::npos) << r.out;

  write_file("a-file", "");
  ASSERT_EQ(symlink(records().c_str(), path("a-link").c_str()), 0);
  const std::pair<const char*, const char*> unusable[] = {
      {"none", "No such file or directory"},
      {"a-file", "Not a directory"},
      // As for the scheduler, which writes no records through a link.
      {"a-link", "a symbolic link"},
  };
  for (auto [name, reason] : unusable) {
    SCOPED_TRACE(name);
    oberlag_test::RunResult u = run_status({"-r", path(name)});
    EXPECT_EQ(u.status, 0);
    EXPECT_EQ(u.err, "oberlag-status: records directory " + path(name) + ": " + reason +
                         "; reporting without run records\n");
    EXPECT_EQ(u.out.find("RESULT"), std::string::npos) << u.out;
    EXPECT_NE(u.out.find("STATE"), std::string::npos) << u.out;
    Json doc = status_json({"-r", path(name)});
    EXPECT_EQ(doc["records"].kind, Json::null);
    EXPECT_EQ(doc["jobs"].items.at(0)["last_result"].kind, Json::null);
  }

  // The system's own paths, made inside the test's mount namespace only:
  // /etc through an overlay whose upper layer is a tmpfs of the test,
  // and tmpfs over /var/lib and /var/spool.
  std::string layer = path("etc-layer");
  ASSERT_EQ(mkdir(layer.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", layer.c_str(), "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
  ASSERT_EQ(mkdir((layer + "/upper").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((layer + "/work").c_str(), 0755), 0);
  std::string options = "lowerdir=/etc,upperdir=" + layer + "/upper,workdir=" + layer + "/work";
  if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
    GTEST_SKIP() << "no overlay over /etc: " << strerror(errno);
  for (const char* d : {"/var/lib", "/var/spool"})
    ASSERT_EQ(mount("tmpfs", d, "tmpfs", 0, "mode=0755"), 0) << d << ": " << strerror(errno);
  ASSERT_EQ(mkdir("/var/spool/oberlag", 0755), 0);
  ASSERT_EQ(mkdir("/var/lib/oberlag", 0755), 0);
  for (const char* f : {"/etc/oberlagtab", "/var/lib/oberlag/j"}) {
    FILE* out = fopen(f, "w");
    ASSERT_NE(out, nullptr) << f;
    fputs(f[1] == 'e' ? "1 0 j true\n"
                      : "version=1\nstate=ended\nlast_result=exit\nlast_exit_status=4\n",
          out);
    ASSERT_EQ(fclose(out), 0);
  }
  struct DefaultCase {
    std::vector<std::string> args;
    std::string records;      // empty: none read
    const char* last_result;  // null: none
  };
  const DefaultCase defaults[] = {
      {{}, "/var/lib/oberlag", "exit"},
      {{"-t", "/etc/oberlagtab"}, "", nullptr},
      {{"-S", "/var/spool/oberlag"}, "", nullptr},
      {{"-r", records()}, records(), "ok"},
  };
  for (const DefaultCase& c : defaults) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    oberlag_test::RunResult d = run(args, here);
    SCOPED_TRACE(d.out);
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "");
    Json doc;
    std::string error;
    ASSERT_TRUE(parse_json(d.out, &doc, &error)) << error;
    const Json& row = doc["jobs"].items.at(0);
    if (c.records.empty())
      EXPECT_EQ(doc["records"].kind, Json::null);
    else
      EXPECT_EQ(doc["records"].s, c.records);
    if (c.last_result == nullptr)
      EXPECT_EQ(row["last_result"].kind, Json::null);
    else
      EXPECT_EQ(row["last_result"].s, c.last_result);
  }
  // Without the directory there is nothing to read, and nothing to say.
  ASSERT_EQ(unlink("/var/lib/oberlag/j"), 0);
  ASSERT_EQ(rmdir("/var/lib/oberlag"), 0);
  oberlag_test::RunResult d = run({"--json"}, here);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.err, "");
  EXPECT_NE(d.out.find("\"records\":null,"), std::string::npos) << d.out;
}

}  // namespace
}  // namespace status_test
