// A whole cycle of the user units, as a user other than root: the units
// are installed into a scratch root with cmake --install, and the
// command lines of the user's oberlag.service, ExecStartPre= (which
// makes the spool and records directories) and ExecStart=, are run as
// the user nobody, as a user's service manager runs them.  The jobs of the user's own table run,
// their output is mailed to the user (the harness's recording sendmail), their timestamps and
// records land in the user's state directory, and oberlag-status --user, as that user, reads them
// back.  The crontab lines that oberlag(8) gives for a system without systemd do the same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "test_util.h"

using oberlag_test::lines_of;
using oberlag_test::RunOptions;
using oberlag_test::RunResult;
using oberlag_test::Sandbox;

namespace {

constexpr uid_t nobody = 65534;
constexpr const char* day = "2024-03-01";

// The words of a unit's command line, as systemd splits it: at blanks,
// a word in single quotes whole, and what it holds as it is.  Outside
// single quotes the units hold no double quotes and no backslashes.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> found;
  for (size_t at = line.find_first_not_of(' '); at != std::string::npos;
       at = line.find_first_not_of(' ', at)) {
    size_t end = line[at] == '\'' ? line.find('\'', at + 1) : line.find(' ', at);
    if (line[at] == '\'') {
      EXPECT_NE(end, std::string::npos) << "an unclosed quote in: " << line;
      if (end == std::string::npos) break;
      found.push_back(line.substr(at + 1, end - at - 1));
      at = end + 1;
    } else {
      found.push_back(line.substr(at, end == std::string::npos ? end : end - at));
      EXPECT_EQ(found.back().find_first_of("\"\\"), std::string::npos) << line;
      at = end;
    }
  }
  return found;
}

std::string source_file(const std::string& rel) {
  std::ifstream in(std::string(OBERLAG_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What oberlag(8) says of a user's crontab: the command that makes the
// directories, and the command of each crontab line.
struct CrontabAdvice {
  std::string mkdir;
  std::vector<std::string> commands;
};

CrontabAdvice crontab_advice() {
  CrontabAdvice found;
  bool in_section = false, literal = false;
  for (const std::string& line : lines_of(source_file("man/oberlag.8"))) {
    if (line.rfind(".Sh ", 0) == 0) in_section = line == ".Sh PER-USER JOBS";
    if (!in_section) continue;
    const std::string mkdir_line = ".Pq Ql mkdir -p ";
    if (line.rfind(mkdir_line, 0) == 0) {
      std::string quoted = line.substr(std::string(".Pq Ql ").size());
      found.mkdir = quoted.substr(0, quoted.rfind(" :"));
    } else if (line.rfind(".Bd -literal", 0) == 0) {
      literal = true;
    } else if (line == ".Ed") {
      literal = false;
    } else if (literal) {
      // A user's crontab has no user field: the command follows the five
      // time fields or the @ word.
      std::vector<std::string> w = words(line);
      if (w.empty() || std::string("0123456789*@").find(w[0][0]) == std::string::npos) continue;
      size_t fields = w[0][0] == '@' ? 1 : 5;
      if (w.size() <= fields) continue;
      size_t at = 0;
      for (size_t f = 0; f < fields; f++) {
        at = line.find_first_not_of(' ', at);
        at = line.find(' ', at);
      }
      found.commands.push_back(line.substr(line.find_first_not_of(' ', at)));
    }
  }
  return found;
}

class UserCycle : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RunOptions o;
    o.argv0 = "/bin/sh";
    RunResult r = run({"-c", "DESTDIR=\"$0\" cmake --install \"$1\" --prefix /usr", path("root"),
                       OBERLAG_BUILD_DIR},
                      o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    home_ = path("home");
    make_users_dir("home");
  }

  // A directory of the user's, mode 0755, as the user's manager makes
  // those of StateDirectory=.
  void make_users_dir(const std::string& rel) {
    std::string p = path(rel);
    ASSERT_TRUE(mkdir(p.c_str(), 0755) == 0 || errno == EEXIST) << p << ": " << strerror(errno);
    ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    ASSERT_EQ(chown(p.c_str(), nobody, nobody), 0) << p << ": " << strerror(errno);
  }

  // The values of the KEY= lines of the installed user unit, in order.
  std::vector<std::string> settings(const std::string& unit, const std::string& key) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(read_file("root/usr/lib/systemd/user/" + unit)))
      if (line.rfind(key + "=", 0) == 0) found.push_back(line.substr(key.size() + 1));
    if (found.empty()) ADD_FAILURE() << unit << " has no " << key << "=";
    return found;
  }
  std::string setting(const std::string& unit, const std::string& key) {
    std::vector<std::string> found = settings(unit, key);
    return found.empty() ? "" : found[0];
  }

  // A word with the specifiers that a user's manager resolves for a user
  // without XDG_CONFIG_HOME, and "$$" as the dollar that it stands for;
  // any other specifier, and any other "$", is a failure.  Not %S:
  // systemd 252 resolves it to ~/.config, later versions to
  // ~/.local/state.
  std::string resolved(const std::string& word) {
    const std::map<char, std::string> specifiers = {
        {'E', home_ + "/.config"}, {'h', home_}, {'%', "%"}};
    std::string out;
    for (size_t i = 0; i < word.size(); i++) {
      if (word[i] == '$') {
        EXPECT_TRUE(i + 1 < word.size() && word[i + 1] == '$')
            << "a variable that systemd would substitute in: " << word;
        out += '$';
        i++;
        continue;
      }
      if (word[i] != '%') {
        out += word[i];
        continue;
      }
      auto s = i + 1 < word.size() ? specifiers.find(word[i + 1]) : specifiers.end();
      if (s == specifiers.end()) {
        ADD_FAILURE() << "a specifier that the test does not know in: " << word;
        return out;
      }
      out += s->second;
      i++;
    }
    return out;
  }

  // The user's environment under a user's manager, and the clock at day.
  RunOptions as_the_user() {
    write_file("as-nobody",
               "#!/bin/sh\nexec /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups "
               "\"$@\"\n",
               0755);
    RunOptions o = oberlag_test::at(std::string(day) + " 10:00:00");
    o.argv0 = path("as-nobody");
    o.env = {"HOME=" + home_, "USER=nobody", "LOGNAME=nobody"};
    return o;
  }

  // The stamps and records of the two jobs, the user's, of day.
  void expect_users_stamps_and_records() {
    for (const char* job : {"sync", "clean-downloads"}) {
      SCOPED_TRACE(job);
      struct stat st {};
      std::string stamp = "home/.local/state/oberlag/spool/" + std::string(job);
      ASSERT_EQ(stat(path(stamp).c_str(), &st), 0) << stamp;
      EXPECT_EQ(st.st_uid, nobody);
      EXPECT_EQ(read_file(stamp), "20240301\n");
      std::string record = "home/.local/state/oberlag/records/" + std::string(job);
      ASSERT_EQ(stat(path(record).c_str(), &st), 0) << record;
      EXPECT_EQ(st.st_uid, nobody);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
  }

  // The user's own table, without MAILTO.
  void write_users_table() {
    make_users_dir("home/.config");
    write_file("home/.config/oberlagtab",
               "1 0 sync echo synced \"$HOME\" $(id -un)\n1 0 clean-downloads true\n");
    ASSERT_EQ(chown(path("home/.config/oberlagtab").c_str(), nobody, nobody), 0);
  }

  // One mail, of sync, to the user.
  void expect_the_users_mail() {
    std::vector<oberlag_test::MailCall> mails = this->mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].argv.back(), "nobody");
    EXPECT_NE(mails[0].input.find("From: Oberlag <nobody>\nTo: nobody\n"), std::string::npos)
        << mails[0].input;
    EXPECT_NE(mails[0].input.find("\nsynced " + home_ + " nobody\n"), std::string::npos)
        << mails[0].input;
  }

  // What the unit does before the start, as the user: each ExecStartPre=
  // in order.
  void start_as_the_unit() {
    for (const std::string& line : settings("oberlag.service", "ExecStartPre")) {
      std::vector<std::string> pre;
      for (const std::string& w : words(line)) pre.push_back(resolved(w));
      ASSERT_FALSE(pre.empty());
      RunResult made = run(pre, as_the_user());
      ASSERT_EQ(made.status, 0) << line << ": " << made.err;
      ASSERT_EQ(made.out + made.err, "") << line;
    }
  }

  // The unit's command line, with its program taken from the scratch root.
  std::vector<std::string> unit_command() {
    std::vector<std::string> command;
    for (const std::string& w : words(setting("oberlag.service", "ExecStart")))
      command.push_back(resolved(w));
    EXPECT_GE(command.size(), 2u);
    if (command.empty()) return command;
    EXPECT_EQ(command[0], "/usr/sbin/oberlag");
    command[0] = path("root/usr/sbin/oberlag");
    return command;
  }

  std::string home_;
};

TEST_F(UserCycle, TheUsersJobsRunAsTheUserAndStatusReadsThem) {
  start_as_the_unit();
  write_users_table();
  std::vector<std::string> command = unit_command();

  RunResult r = run(command, as_the_user());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> log = log_texts();
  EXPECT_NE(oberlag_test::position_of(log, "Normal exit (2 jobs run)"), -1)
      << testing::PrintToString(log);
  for (const std::string& text : log) EXPECT_EQ(text.find("Can't"), std::string::npos) << text;

  // The output is the user's, mailed to the user; the timestamps and
  // the records are the user's, in the user's state.
  expect_the_users_mail();
  expect_users_stamps_and_records();

  // oberlag-status --user, as the user, reads the same places.
  RunOptions o = as_the_user();
  RunResult text = run({path("root/usr/bin/oberlag-status"), "--user"}, o);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  std::vector<std::string> lines = lines_of(text.out);
  ASSERT_EQ(lines.size(), 3u) << text.out;
  for (size_t i = 1; i < lines.size(); i++) {
    EXPECT_NE(lines[i].find(std::string("  ") + day + "  no "), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("  ok  "), std::string::npos) << lines[i];
  }
  RunResult check = run({path("root/usr/bin/oberlag-status"), "--user", "--check"}, o);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out.rfind("OBERLAG OK - 2 jobs | ", 0), 0u) << check.out;

  // The next run of the day finds nothing due.
  RunResult again = run(command, as_the_user());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(oberlag_test::position_of(log_texts(), "Normal exit (0 jobs run)"), -1);
  EXPECT_EQ(this->mails().size(), 1u);
}

// The unit of version 2.3 kept the state in ~/.config/oberlag on systemd
// 252 (StateDirectory=): the first start of the new unit moves it to
// ~/.local/state/oberlag, where a job run today keeps its timestamp and
// so does not run again; once the new place exists, nothing is moved.
TEST_F(UserCycle, TheStateOfTheOldUnitIsMovedOnce) {
  struct Case {
    const char* name;
    bool new_place_exists;
  };
  for (const Case& c : {Case{"only the old place", false}, Case{"both places", true}}) {
    SCOPED_TRACE(c.name);
    RunOptions rm;
    rm.argv0 = "/bin/rm";
    ASSERT_EQ(run({"-rf", path("home/.config"), path("home/.local")}, rm).status, 0);
    write_users_table();
    for (const char* dir : {"home/.config/oberlag", "home/.config/oberlag/spool",
                            "home/.config/oberlag/records", "home/.local", "home/.local/state"})
      make_users_dir(dir);
    for (const char* job : {"sync", "clean-downloads"}) {
      write_file(std::string("home/.config/oberlag/spool/") + job, "20240301\n", 0600);
      ASSERT_EQ(
          chown(path(std::string("home/.config/oberlag/spool/") + job).c_str(), nobody, nobody), 0);
    }
    if (c.new_place_exists) make_users_dir("home/.local/state/oberlag");

    start_as_the_unit();
    struct stat st {};
    if (!c.new_place_exists) {
      EXPECT_NE(lstat(path("home/.config/oberlag").c_str(), &st), 0) << "the old place is left";
      EXPECT_EQ(read_file("home/.local/state/oberlag/spool/sync"), "20240301\n");
      EXPECT_EQ(lstat(path("home/.local/state/oberlag/records").c_str(), &st), 0);
      RunResult r = run(unit_command(), as_the_user());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(oberlag_test::position_of(log_texts(), "Normal exit (0 jobs run)"), -1)
          << "the jobs ran again: " << testing::PrintToString(log_texts());
    } else {
      EXPECT_EQ(read_file("home/.config/oberlag/spool/sync"), "20240301\n") << "moved";
      EXPECT_NE(lstat(path("home/.local/state/oberlag/spool/sync").c_str(), &st), 0);
    }
  }
}

// cron runs a user's command through /bin/sh in the home directory, with
// HOME, LOGNAME, SHELL and a PATH of its own.
TEST_F(UserCycle, TheCrontabLinesOfThePageDoTheSame) {
  CrontabAdvice advice = crontab_advice();
  ASSERT_FALSE(advice.mkdir.empty()) << "oberlag(8) gives no mkdir for the crontab";
  ASSERT_EQ(advice.commands.size(), 2u) << "oberlag(8) gives not two crontab lines";
  write_users_table();
  RunOptions o = as_the_user();
  o.env = {"HOME=" + home_, "LOGNAME=nobody", "SHELL=/bin/sh", "PATH=/usr/bin:/bin"};
  o.cwd = home_;
  RunResult made = run({"/bin/sh", "-c", advice.mkdir}, o);
  ASSERT_EQ(made.status, 0) << advice.mkdir << ": " << made.err;

  std::string installed = path("root/usr/sbin/oberlag");
  for (size_t i = 0; i < advice.commands.size(); i++) {
    std::string command = advice.commands[i];
    size_t at = command.find("/usr/sbin/oberlag ");
    ASSERT_NE(at, std::string::npos) << command;
    command.replace(at, std::string("/usr/sbin/oberlag").size(), installed);
    SCOPED_TRACE(command);
    RunResult r = run({"/bin/sh", "-c", command}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "") << "cron would mail this";
    // The first line runs both jobs, the second finds nothing due.
    std::string end = i == 0 ? "Normal exit (2 jobs run)" : "Normal exit (0 jobs run)";
    EXPECT_NE(oberlag_test::position_of(log_texts(), end), -1)
        << testing::PrintToString(log_texts());
  }
  for (const std::string& text : log_texts())
    EXPECT_EQ(text.find("Can't"), std::string::npos) << text;
  expect_the_users_mail();
  expect_users_stamps_and_records();

  RunResult status = run({path("root/usr/bin/oberlag-status"), "--user", "--check"}, as_the_user());
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_EQ(status.out.rfind("OBERLAG OK - 2 jobs | ", 0), 0u) << status.out;
}

}  // namespace
