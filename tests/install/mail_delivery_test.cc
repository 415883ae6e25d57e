// Job output delivered by a real mail transfer agent.  Debian's exim4 is
// put at /usr/sbin/sendmail inside the test's private mount namespace, with
// a configuration of the test's own (bound over /etc/exim4) that delivers
// every local part into a file of the scratch directory.  The program runs
// exim exactly as it would on a server; the test reads the mailbox.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "test_util.h"

using oberlag_test::host_name;
using oberlag_test::RunOptions;
using oberlag_test::RunResult;
using oberlag_test::Sandbox;

namespace {

constexpr const char* mail_domain = "oberlag.test";

std::string errno_text(const std::string& what) { return what + ": " + strerror(errno); }

struct Message {
  std::map<std::string, std::string> headers;  // first occurrence of each name
  std::vector<std::string> header_names;       // in order, repeats kept
  std::string body;
};

// A mailbox that holds exactly one message, written without an mbox
// separator (the transport's prefix and suffix are empty).
Message parse_message(const std::string& text) {
  Message m;
  size_t pos = 0;
  std::string last;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (!last.empty()) m.headers[last] += "\n" + line;  // a folded header line
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    last = line.substr(0, colon);
    m.header_names.push_back(last);
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    m.headers.emplace(last, value);
  }
  m.body = pos <= text.size() ? text.substr(pos) : "";
  return m;
}

class RealMail : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (access("/usr/sbin/exim4", X_OK) != 0)
      GTEST_SKIP() << "exim4 is not installed (Debian package exim4-daemon-light)";
    passwd* exim = getpwnam("Debian-exim");
    if (exim == nullptr) GTEST_SKIP() << "no Debian-exim user: exim4 is not installed";

    // Spool, log and mailboxes belong to exim's user, so that it can
    // work in them after it gives up root.
    for (const char* sub : {"exim", "exim/etc", "exim/spool", "exim/log", "mail"}) {
      ASSERT_EQ(mkdir(path(sub).c_str(), 0750), 0) << errno_text("mkdir " + path(sub));
      if (std::string(sub) != "exim/etc") {
        ASSERT_EQ(chown(path(sub).c_str(), exim->pw_uid, exim->pw_gid), 0) << errno_text("chown");
      }
    }
    ASSERT_EQ(chmod(path("exim/etc").c_str(), 0755), 0);
    std::string conf = "primary_hostname = " + std::string(mail_domain) +
                       "\n"
                       "qualify_domain = " +
                       mail_domain +
                       "\n"
                       "domainlist local_domains = " +
                       mail_domain +
                       "\n"
                       "spool_directory = " +
                       path("exim/spool") +
                       "\n"
                       "log_file_path = " +
                       path("exim/log") +
                       "/%slog\n"
                       "never_users = \n"
                       "keep_environment = \n"
                       "begin routers\n"
                       "everyone:\n"
                       "  driver = accept\n"
                       "  domains = +local_domains\n"
                       // Listed, so that the file name is built from untainted data.
                       "  local_parts = box-report : box-silent : box-env : box-dots : root\n"
                       "  transport = mailbox\n"
                       "begin transports\n"
                       "mailbox:\n"
                       "  driver = appendfile\n"
                       "  file = " +
                       path("mail") +
                       "/$local_part_data\n"
                       "  user = Debian-exim\n"
                       "  group = Debian-exim\n"
                       "  mode = 0600\n"
                       "  message_prefix =\n"
                       "  message_suffix =\n"
                       "begin retry\n"
                       "* * F,1h,15m\n";
    write_file("exim/etc/exim4.conf", conf, 0644);
    ASSERT_EQ(mount(path("exim/etc").c_str(), "/etc/exim4", nullptr, MS_BIND, nullptr), 0)
        << errno_text("bind over /etc/exim4");

    // The real mailer in place of the harness's recording one; "exim4" in
    // the overlaid /usr/sbin leads to the real binary.
    remove_mailer();
    ASSERT_EQ(symlink("exim4", "/usr/sbin/sendmail"), 0) << errno_text("symlink sendmail");
  }

  // The mailbox of a local part, "" when nothing was delivered there.
  std::string mailbox(const std::string& local_part) {
    std::string file = "mail/" + local_part;
    struct stat st;
    if (stat(path(file).c_str(), &st) != 0) return "";
    return read_file(file);
  }

  // exim's main log, for the messages it accepted ("<=" lines).
  int messages_received() {
    struct stat st;
    if (stat(path("exim/log/mainlog").c_str(), &st) != 0) return 0;
    std::string log = read_file("exim/log/mainlog");
    int n = 0;
    for (size_t p = 0; (p = log.find(" <= ", p)) != std::string::npos; p++) n++;
    return n;
  }
};

TEST_F(RealMail, OutputIsDeliveredWithTheProgramsHeaderAndSilentJobsSendNothing) {
  write_table(
      "MAILTO=box-report\n"
      "1 0 report echo first line; echo to stderr >&2; printf 'no newline'\n"
      "MAILTO=box-silent\n"
      "1 0 silent true\n");
  RunResult r = run_scheduler({"-d", "-q", "-n"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  std::string box = mailbox("box-report");
  ASSERT_NE(box, "") << "nothing delivered; exim's log:\n"
                     << (messages_received() ? read_file("exim/log/mainlog") : "");
  Message m = parse_message(box);
  EXPECT_EQ(m.headers["From"], std::string("Oberlag <root@") + mail_domain + ">");
  EXPECT_EQ(m.headers["To"], std::string("box-report@") + mail_domain);
  EXPECT_EQ(m.headers["Subject"], "Oberlag job 'report' on " + host_name());
  EXPECT_EQ(m.headers["Content-Type"], "text/plain; charset=US-ASCII");
  // Both streams in the order written, and nothing lost; the mail system
  // ends the unterminated last line, as mail requires.
  EXPECT_EQ(m.body, "first line\nto stderr\nno newline\n");
  // The program's header is the message's own: one of each, not doubled.
  for (const char* name : {"From", "To", "Subject", "Content-Type"})
    EXPECT_EQ(std::count(m.header_names.begin(), m.header_names.end(), name), 1) << name;

  EXPECT_EQ(mailbox("box-silent"), "") << "a job without output sent mail";
  EXPECT_EQ(messages_received(), 1) << read_file("exim/log/mainlog");
}

// A line holding a lone "." is part of the output, not the end of the
// message: find -print over a file named "a<LF>.<LF>z" must not lose
// every line after it.
TEST_F(RealMail, LinesOfALoneDotAreDeliveredWhole) {
  write_table("MAILTO=box-dots\n1 0 dots echo a; echo .; echo z; echo ..; echo last\n");
  RunResult r = run_scheduler({"-d", "-q", "-n"});
  ASSERT_EQ(r.status, 0) << r.err;
  Message m = parse_message(mailbox("box-dots"));
  EXPECT_EQ(m.body, "a\n.\nz\n..\nlast\n");
}

// The recipient and the character set come from the environment the
// program was started with; without MAILTO the mail goes to the user
// that ran it.
TEST_F(RealMail, RecipientAndCharsetFollowTheEnvironment) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> unset;
    std::string local_part;
    std::string charset;
  };
  const std::vector<Case> cases = {
      {{}, {"MAILTO"}, "root", "US-ASCII"},
      {{"MAILTO=box-env", "LANG=C.UTF-8"}, {}, "box-env", "UTF-8"},
  };
  write_table("1 0 job echo hello\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local_part);
    RunOptions o;
    o.env = c.env;
    o.unset = c.unset;
    // -f: the same job again in the same day.
    RunResult r = run_scheduler({"-d", "-q", "-f", "-n"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    Message m = parse_message(mailbox(c.local_part));
    EXPECT_EQ(m.headers["To"], c.local_part + "@" + mail_domain);
    EXPECT_EQ(m.headers["From"], std::string("Oberlag <root@") + mail_domain + ">");
    EXPECT_EQ(m.headers["Content-Type"], "text/plain; charset=" + c.charset);
    EXPECT_EQ(m.body, "hello\n");
  }
  EXPECT_EQ(messages_received(), 2);
}

}  // namespace
