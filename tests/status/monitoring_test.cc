// oberlag-status against the clients that monitoring runs: promtool on its
// metrics and on the shipped alert rules, a real node_exporter that reads
// the metrics file and is scraped once, and a real plugin of the Monitoring
// Plugins whose line --check must resemble.  Each test is skipped, with the
// reason, where its client is not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "status_util.h"
#include "test_util.h"

namespace status_test {
namespace {

constexpr const char* promtool = "/usr/bin/promtool";
constexpr const char* node_exporter = "/usr/bin/prometheus-node-exporter";
constexpr const char* check_file_age = "/usr/lib/nagios/plugins/check_file_age";

// Every family the metrics have, each with a sample for every job.
const char* const families[] = {
    "oberlag_job_last_run_timestamp_seconds",
    "oberlag_job_next_due_timestamp_seconds",
    "oberlag_job_overdue_seconds",
    "oberlag_job_due",
    "oberlag_job_running",
    "oberlag_job_running_seconds",
    "oberlag_job_last_exit_status",
    "oberlag_job_last_run_failed",
    "oberlag_job_last_duration_seconds",
    "oberlag_job_last_success_timestamp_seconds",
    "oberlag_job_first_seen_timestamp_seconds",
    "oberlag_job_period_seconds",
    "oberlag_job_state",
    "oberlag_table_warnings",
};

// Runs argv with the text on standard input; the status and the output.
oberlag_test::RunResult run_tool(const std::vector<std::string>& args, const std::string& in,
                                 const std::string& cwd = "/") {
  oberlag_test::RunResult r;
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    dup2(from[1], 2);
    close(to[1]);
    close(from[0]);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  if (write(to[1], in.data(), in.size()) != static_cast<ssize_t>(in.size())) {
    // The tool did not read it all; its status says how it took that.
  }
  close(to[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(from[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(from[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

class Monitoring : public oberlag_test::RecordsSandbox {
 protected:
  // A table with every kind of job a report knows, as a run leaves them:
  // ok, exit 23, killed, never run, running, waiting, and identifiers
  // with a quote and bytes of other scripts.  The scheduler still runs
  // (the running and the waiting jobs); stop_scheduler lets it end.
  void every_kind_of_job() {
    write_table(
        "1 0 ok true\n"
        "1 0 exit23 exit 23\n"
        "1 0 killed kill -9 $$\n"
        "1 0 running " +
        oberlag_test::wait_for_file(path("go")) +
        "\n"
        "1 30 waiting true\n"
        "1 0 q\"uote true\n"
        "1 0 caf\xc3\xa9 true\n"
        "1 0 bad\xffz true\n"
        "1 0 never true\n");
    scheduler_ = spawn_scheduler(
        {"-d", "ok", "exit23", "killed", "running", "waiting", "q*", "caf*", "bad*"});
    ASSERT_TRUE(wait_for_log("Job `running' started"));
    ASSERT_TRUE(wait_for_log("Job `bad\xffz' terminated"));
  }

  void stop_scheduler() {
    if (scheduler_ == 0) return;
    kill(scheduler_, SIGUSR1);
    write_file("go", "");
    finish(scheduler_);
    scheduler_ = 0;
  }

  void TearDown() override {
    stop_scheduler();
    RecordsSandbox::TearDown();
  }

  pid_t scheduler_ = 0;
};

void need(const char* tool, const char* package) {
  if (access(tool, X_OK) != 0)
    GTEST_SKIP() << tool << " is not installed (Debian package " << package << ")";
}

TEST_F(Monitoring, PromtoolChecksTheMetrics) {
  need(promtool, "prometheus");
  every_kind_of_job();
  for (bool as_nobody : {false, true}) {
    SCOPED_TRACE(as_nobody ? "as nobody" : "as root");
    oberlag_test::RunResult m = status_now({"-r", records(), "--prometheus"}, as_nobody);
    ASSERT_EQ(m.status, 0);
    oberlag_test::RunResult check = run_tool({promtool, "check", "metrics"}, m.out);
    EXPECT_EQ(check.status, 0) << check.out << m.out;
    EXPECT_EQ(check.out, "");
    // Nine jobs, every one in every family.
    auto samples = check_exposition(m.out);
    for (const char* family : families) {
      int n = 0;
      for (const auto& [key, value] : samples) n += key.rfind(std::string(family) + "{", 0) == 0;
      if (std::string(family) == "oberlag_table_warnings")
        EXPECT_EQ(samples.count(family), 1u);
      else
        EXPECT_EQ(n, std::string(family) == "oberlag_job_state" ? 9 * 5 : 9) << family;
    }
  }
}

TEST_F(Monitoring, TheShippedRulesPassTheirTests) {
  need(promtool, "prometheus");
  std::string tests = std::string(OBERLAG_SOURCE_DIR) + "/tests/monitoring";
  oberlag_test::RunResult check =
      run_tool({promtool, "check", "rules",
                std::string(OBERLAG_SOURCE_DIR) + "/monitoring/oberlag.rules.yml"},
               "");
  EXPECT_EQ(check.status, 0) << check.out;
  oberlag_test::RunResult test =
      run_tool({promtool, "test", "rules", "oberlag.rules.test.yml"}, "", tests);
  EXPECT_EQ(test.status, 0) << test.out;
  EXPECT_NE(test.out.find("SUCCESS"), std::string::npos) << test.out;
}

// A free port on the loopback, for a server of the test.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// GET /metrics from the loopback port; "" while nothing listens.
std::string scrape(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string get = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, get.data(), get.size()) == static_cast<ssize_t>(get.size())) {
      char buf[8192];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

TEST_F(Monitoring, NodeExporterReadsTheMetricsFile) {
  need(node_exporter, "prometheus-node-exporter");
  every_kind_of_job();
  std::string dir = path("textfile");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  oberlag_test::RunResult w =
      status_now({"-r", records(), "--prometheus=" + dir + "/oberlag.prom"});
  ASSERT_EQ(w.status, 0) << w.err;
  struct stat st;
  ASSERT_EQ(stat((dir + "/oberlag.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  int port = free_port();
  ASSERT_GT(port, 0);
  pid_t server = fork();
  if (server == 0) {
    std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
    std::string textfile = "--collector.textfile.directory=" + dir;
    execl(node_exporter, node_exporter, listen.c_str(), "--collector.disable-defaults",
          "--collector.textfile", textfile.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(server, 0);
  std::string reply;
  for (int i = 0; i < 200 && reply.empty(); i++) {
    usleep(50000);
    reply = scrape(port);
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  ASSERT_NE(reply, "") << "node_exporter did not answer";
  EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply.substr(0, 200);
  // The collector read the file without complaint, and every family is
  // there with its samples.
  EXPECT_NE(reply.find("node_textfile_scrape_error 0"), std::string::npos) << reply;
  for (const char* family : families) {
    EXPECT_NE(reply.find("# TYPE " + std::string(family) + " gauge"), std::string::npos) << family;
    bool labelled = std::string(family) != "oberlag_table_warnings";
    EXPECT_NE(reply.find("\n" + std::string(family) + (labelled ? "{" : " ")), std::string::npos)
        << family;
  }
  EXPECT_NE(reply.find("oberlag_job_last_exit_status{oberlag_job=\"exit23\"} 23"),
            std::string::npos);
  EXPECT_NE(reply.find("oberlag_job_last_run_failed{oberlag_job=\"killed\"} 1"), std::string::npos);
  EXPECT_NE(reply.find("oberlag_job_running{oberlag_job=\"running\"} 1"), std::string::npos);
}

// The form of a plugin's line: "SERVICE STATE" and a text, then one "|"
// and performance data of 'label'=value[unit];warn;crit;min;max items.
bool plugin_form(const std::string& line) {
  static const std::regex form(
      R"(([A-Z_]+) (OK|WARNING|CRITICAL|UNKNOWN)( -|:) [^|\n]*\| ('[^'=]+'|[^' =]+)=[-0-9.]+[a-zA-Z%]*(;[-0-9.:~@]*){0,4}( ('[^'=]+'|[^' =]+)=[-0-9.]+[a-zA-Z%]*(;[-0-9.:~@]*){0,4})*\n)");
  return std::regex_match(line, form);
}

TEST_F(Monitoring, TheCheckLineHasAPluginsForm) {
  need(check_file_age, "monitoring-plugins-basic");
  write_table("1 0 j true\n1 0 k exit 3\n");
  ASSERT_EQ(run_scheduler({"-d"}).status, 0);
  std::string metrics = path("oberlag.prom");
  ASSERT_EQ(status_now({"-r", records(), "--prometheus=" + metrics}).status, 0);
  oberlag_test::RunResult plugin = run_tool({check_file_age, "-f", metrics}, "");
  EXPECT_EQ(plugin.status, 0) << plugin.out;
  EXPECT_TRUE(plugin_form(plugin.out)) << plugin.out;
  for (bool as_nobody : {false, true}) {
    oberlag_test::RunResult ours = status_now({"-r", records(), "--check"}, as_nobody);
    EXPECT_EQ(ours.status, 2) << ours.out;
    EXPECT_TRUE(plugin_form(ours.out)) << ours.out;
    EXPECT_EQ(ours.out.rfind("OBERLAG CRITICAL - 1 of 2 jobs: k exit 3 | ", 0), 0u) << ours.out;
  }
}

}  // namespace
}  // namespace status_test
