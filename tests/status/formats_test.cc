// The machine formats: JSON read back, and the Prometheus text
// exposition format checked line by line.
#include <fcntl.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "status_util.h"
#include "test_util.h"

namespace status_test {
namespace {

class FormatsTest : public oberlag_test::Sandbox {};

long long utc_midnight(int y, int m, int d) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  return static_cast<long long>(timegm(&t));
}

// --list, for a shell's completion: each identifier once, in table
// order, as the table has it, read from the table alone, so that neither
// a spool not made yet nor a stamp or record counts.
TEST_F(FormatsTest, ListNamesEachJobOnceFromTheTableAlone) {
  write_table(
      "1 0 first true\n"
      "MAILTO=\n"
      "7 5 second true\n"
      "1 0 first echo again\n"
      "# 1 0 commented true\n"
      "@monthly 0 caf\xc3\xa9 true\n");
  write_file("spool/second", "garbage", 0600);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--list"}, 0, "first\nsecond\ncaf\xc3\xa9\n"},
      {{"--list", "s*", "first"}, 0, "first\nsecond\n"},
      {{"-S", path("no-spool"), "-r", path("no-records"), "--list"},
       0,
       "first\nsecond\ncaf\xc3\xa9\n"},
      {{"--list", "none"}, 2, ""},
      {{"--list", "--json"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    oberlag_test::RunResult r = run_status(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(FormatsTest, JsonCarriesIdentifiersWhole) {
  write_table(
      "1 0 q\"uote cmd\n"
      "1 0 back\\slash cmd\n"
      "1 0 caf\xc3\xa9 cmd\n"
      "1 0 bad\xff"
      "byte cmd\n"
      "1 0 ctl\x01x cmd\n");
  write_file("spool/caf\xc3\xa9", "20240120\n", 0600);
  Json doc = status_json({"--on", "2024-01-22"});
  ASSERT_EQ(doc["jobs"].items.size(), 5u);
  EXPECT_EQ(job_at_line(doc, 1)["name"].s, "q\"uote");
  // The reader drops the backslash, as the scheduler does.
  EXPECT_EQ(job_at_line(doc, 2)["name"].s, "backslash");
  EXPECT_EQ(job_at_line(doc, 3)["name"].s, "caf\xc3\xa9");
  EXPECT_EQ(job_at_line(doc, 3)["last_run"].s, "2024-01-20");
  EXPECT_EQ(job_at_line(doc, 4)["name"].s,
            "bad\xef\xbf\xbd"
            "byte");
  EXPECT_EQ(job_at_line(doc, 5)["name"].s, "ctl\x01x");
  // Every member of a row is there, with its type.
  const Json& row = job_at_line(doc, 3);
  const std::pair<const char*, Json::Kind> members[] = {{"name", Json::string},
                                                        {"line", Json::number},
                                                        {"period", Json::string},
                                                        {"period_days", Json::number},
                                                        {"delay_min", Json::number},
                                                        {"time_limit", Json::null},
                                                        {"stamp", Json::string},
                                                        {"stamp_kind", Json::string},
                                                        {"last_run", Json::string},
                                                        {"due_from", Json::string},
                                                        {"due", Json::boolean},
                                                        {"next_due", Json::string},
                                                        {"overdue_days", Json::number},
                                                        {"running", Json::boolean},
                                                        {"pid", Json::null},
                                                        {"lock_holder", Json::null},
                                                        {"lock_holders_hidden", Json::null},
                                                        {"state", Json::string},
                                                        {"planned_start", Json::null},
                                                        {"start", Json::null},
                                                        {"job_pid", Json::null},
                                                        {"last_result", Json::null},
                                                        {"last_exit_status", Json::null},
                                                        {"last_signal", Json::null},
                                                        {"last_start", Json::null},
                                                        {"last_end", Json::null},
                                                        {"last_duration", Json::null},
                                                        {"last_output_bytes", Json::null},
                                                        {"output_kept", Json::null},
                                                        {"last_mail", Json::null},
                                                        {"last_success", Json::null},
                                                        {"last_line", Json::null},
                                                        {"last_reason", Json::null},
                                                        {"first_seen", Json::null},
                                                        {"locked_since", Json::null},
                                                        {"locked_at", Json::null},
                                                        {"history", Json::array}};
  EXPECT_EQ(row.members.size(), std::size(members));
  for (auto& [name, kind] : members) EXPECT_EQ(row[name].kind, kind) << name;
}

// The text report and its warnings show every byte that a terminal could
// take for a control as \xNN, so that an identifier cannot recolour,
// retitle or rewrite the terminal; other bytes, UTF-8 or not, go as they
// are.  Each identifier comes twice, so that a warning names it too.
TEST_F(FormatsTest, TextShowsControlBytesEscaped) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"red\x1b[31mjob\x07", "red\\x1b[31mjob\\x07"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\xc2\\x9b"
       "2J"},  // U+009B in UTF-8
      {"lone\x9b"
       "2J",
       "lone\\x9b"
       "2J"},  // as an 8-bit terminal reads it
      {"caf\xc3\xa9\xe2\x82\xac", "caf\xc3\xa9\xe2\x82\xac"},
      {"latin\xe9", "latin\xe9"},
  };
  std::string t;
  for (const auto& c : cases) t += "1 0 " + c.name + " true\n1 0 " + c.name + " true\n";
  write_table(t);
  oberlag_test::RunResult r = run_status({"--on", "2024-01-22"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string* stream : {&r.out, &r.err}) {
    for (unsigned char b : *stream)
      EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f))
          << "a raw control byte " << static_cast<int>(b) << " in:\n"
          << *stream;
    for (const auto& c : cases) {
      if (c.name != c.shown) {
        EXPECT_EQ(stream->find(c.name), std::string::npos) << c.shown;
      }
    }
  }
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_NE(r.out.find("\n" + cases[i].shown + "  "), std::string::npos) << cases[i].shown;
    std::string warning = "oberlag-status: line " + std::to_string(2 * i + 2) + ": job `" +
                          cases[i].shown + "' shares its identifier";
    EXPECT_NE(r.err.find(warning), std::string::npos) << warning << "\nin:\n" << r.err;
  }
}

TEST_F(FormatsTest, PrometheusFollowsTheTextFormat) {
  write_table(
      "7 0 backup cmd\n"
      "@monthly 0 report cmd\n"
      "1 0 fresh cmd\n"
      "3 0 backup cmd\n"
      "1 0 q\"b cmd\n"
      "1 0 bad\xff"
      "z cmd\n"
      "junk\n");
  write_file("spool/backup", "20240115\n", 0600);
  write_file("spool/report", "20240101\n", 0600);
  oberlag_test::RunResult r = run_status({"--prometheus", "--on", "2024-01-22"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto s = check_exposition(r.out);

  // Every job has a sample in every family: 0 for none (never run, never
  // succeeded, not overdue), NaN for what is not known (no records here).
  struct Job {
    const char* label;
    long long last_run, next_due;
    const char* overdue;
    int due;
    long long period;
  };
  const long long due_today = utc_midnight(2024, 1, 22);
  const Job jobs[] = {
      {"backup", utc_midnight(2024, 1, 15), due_today, "0", 1, 604800},
      {"report", utc_midnight(2024, 1, 1), utc_midnight(2024, 2, 1), "0", 0, 2678400},
      {"fresh", 0, due_today, "NaN", 1, 86400},
      {"q\\\"b", 0, due_today, "NaN", 1, 86400},
      // a byte that is no UTF-8 becomes U+FFFD in the label
      {"bad\xef\xbf\xbdz", 0, due_today, "NaN", 1, 86400},
  };
  std::map<std::string, std::string> want = {
      // the repeated identifier and the syntax error
      {"oberlag_table_warnings", "2"},
  };
  for (const Job& j : jobs) {
    std::string label = std::string("{oberlag_job=\"") + j.label + "\"";
    auto put = [&](const char* family, const std::string& value) {
      want[std::string(family) + label + "}"] = value;
    };
    put("oberlag_job_last_run_timestamp_seconds", std::to_string(j.last_run));
    put("oberlag_job_next_due_timestamp_seconds", std::to_string(j.next_due));
    put("oberlag_job_overdue_seconds", j.overdue);
    put("oberlag_job_due", std::to_string(j.due));
    put("oberlag_job_running", "0");
    put("oberlag_job_running_seconds", "0");
    put("oberlag_job_last_exit_status", "NaN");
    put("oberlag_job_last_run_failed", "0");
    put("oberlag_job_last_duration_seconds", "NaN");
    put("oberlag_job_last_success_timestamp_seconds", "0");
    put("oberlag_job_first_seen_timestamp_seconds", "0");
    // the longest the period can be; the repeated line is not exported
    put("oberlag_job_period_seconds", std::to_string(j.period));
    for (const char* state : {"idle", "waiting", "running", "interrupted", "locked"})
      want["oberlag_job_state" + label + ",state=\"" + state + "\"}"] =
          std::string(state) == "idle" ? "1" : "0";
  }
  EXPECT_EQ(s, want);

  // Local midnight: the time zone moves the timestamps.
  oberlag_test::RunOptions tokyo;
  tokyo.env = {"TZ=Asia/Tokyo"};
  auto t = check_exposition(run_status({"--prometheus", "--on", "2024-01-22"}, tokyo).out);
  EXPECT_EQ(t["oberlag_job_last_run_timestamp_seconds{oberlag_job=\"backup\"}"],
            std::to_string(utc_midnight(2024, 1, 15) - 9 * 3600));
}

// The private /dev of the sandbox has no terminals: a devpts instance of
// its own, in the test's mount namespace.
void mount_private_ptys() {
  ASSERT_TRUE(mkdir("/dev/pts", 0755) == 0 || errno == EEXIST);
  ASSERT_EQ(mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620"), 0)
      << strerror(errno);
  ASSERT_TRUE(symlink("pts/ptmx", "/dev/ptmx") == 0 || errno == EEXIST);
}

// The report on a terminal, through a pseudo-terminal of the test.
std::string run_on_terminal(const std::vector<std::string>& args,
                            const std::vector<std::string>& env, int* status) {
  std::vector<char*> argv, envp;
  std::string exe = status_binary();
  argv.push_back(exe.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  std::string out;
  char buf[4096];
  ssize_t n;
  // EIO marks the end once the child has closed the terminal.
  while ((n = read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(master);
  EXPECT_EQ(waitpid(pid, status, 0), pid);
  return out;
}

TEST_F(FormatsTest, ColourOnlyOnATerminal) {
  mount_private_ptys();
  write_table("7 0 backup cmd\n@monthly 0 report cmd\n");
  write_file("spool/report", "20240101\n", 0600);
  std::vector<std::string> args = {"-t", table(), "-S", spool(), "--on", "2024-01-22"};
  int st;
  std::string coloured = run_on_terminal(args, {"TERM=xterm", "TZ=UTC"}, &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(coloured.find("\033[33myes\033[0m"), std::string::npos) << coloured;
  std::string plain = run_on_terminal(args, {"TERM=xterm", "TZ=UTC", "NO_COLOR=1"}, &st);
  EXPECT_EQ(plain.find('\033'), std::string::npos) << plain;
  EXPECT_NE(plain.find("backup"), std::string::npos);
  EXPECT_EQ(run_on_terminal(args, {"TERM=dumb", "TZ=UTC"}, &st).find('\033'), std::string::npos);
  // Through a pipe or a file never, also with TERM set.
  oberlag_test::RunOptions o;
  o.env = {"TERM=xterm"};
  EXPECT_EQ(run_status({"--on", "2024-01-22"}, o).out.find('\033'), std::string::npos);
}

// --output escapes on a terminal what the job wrote that could command
// it, as the text report escapes names; lines and tabs stay.  Through a
// pipe the bytes are the job's own.
TEST_F(FormatsTest, OutputEscapedOnlyOnATerminal) {
  mount_private_ptys();
  ASSERT_EQ(mkdir(path("records").c_str(), 0755), 0);
  // In a script of its own: the table reader takes backslashes for its own.
  write_file("emit", "printf 'a\\033]0;title\\007b\\tc\\n\\302\\233d\\n'\n");
  write_table("1 0 j sh " + path("emit") + "\n");
  ASSERT_EQ(run_scheduler({"-d", "-r", path("records")}, oberlag_test::at()).status, 0);
  int st;
  std::string shown = run_on_terminal(
      {"-t", table(), "-S", spool(), "-r", path("records"), "--output", "j"}, {"TZ=UTC"}, &st);
  EXPECT_EQ(st, 0);
  // The terminal turns each line feed into a carriage return and a line feed.
  EXPECT_EQ(shown, "a\\x1b]0;title\\x07b\tc\r\n\\xc2\\x9bd\r\n");
  oberlag_test::RunResult piped = run_status({"-r", path("records"), "--output", "j"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "a\033]0;title\007b\tc\n\302\233d\n");
}

}  // namespace
}  // namespace status_test
