// The examples of oberlag(8) and oberlagtab(5) work as printed.  Every
// .Dl line of an EXAMPLES section that starts with a prompt ("$ " or
// "# ") is a command: as mandoc prints it, on one line of a page 80
// columns wide, it is run through /bin/sh in the sandbox, from a directory
// laid out like the top of the tree with build/ first on PATH, and must
// exit with status 0, unless it is listed below with the reason why it
// must not run here.  The tables of the examples have no faults.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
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

struct Skipped {
  const char* command;
  const char* reason;
};

// Examples that act on the machine's own table, spool directory or units.
constexpr Skipped skipped[] = {
    {"oberlag -d -f -n backup",
     "runs a job of /etc/oberlagtab and stamps it in /var/spool/oberlag"},
    {"oberlag -u 'clean*'", "writes today's date into timestamps in /var/spool/oberlag"},
    {"systemctl edit oberlag.timer",
     "changes the machine's units; the drop-in is verified instead"},
    {"systemctl edit oberlag.service",
     "changes the machine's units; the drop-in is verified instead"},
};

constexpr const char* pages[] = {"man/oberlag.8", "man/oberlagtab.5"};

std::string source_file(const std::string& rel) {
  std::ifstream in(std::string(OBERLAG_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text of a line of a literal display; an escape that is not
// handled here is a failure rather than a guess.
std::string unescape(const std::string& source) {
  static constexpr const char* escapes[][2] = {{"\\&", ""}, {"\\e", "\\"}};
  std::string text;
  for (size_t i = 0; i < source.size();) {
    bool known = false;
    for (const auto& e : escapes) {
      std::string from = e[0];
      if (source.compare(i, from.size(), from) == 0) {
        text += e[1];
        i += from.size();
        known = true;
        break;
      }
    }
    if (known) continue;
    if (source[i] == '\\') ADD_FAILURE() << "unknown escape in: " << source;
    text += source[i++];
  }
  return text;
}

struct Examples {
  std::vector<std::string> commands;  // the .Dl lines with a prompt, as in the source
  std::vector<std::string> literal;   // the lines of the literal displays
};

Examples examples_of(const std::string& page) {
  Examples found;
  bool in_examples = false, in_literal = false;
  for (const std::string& line : lines_of(source_file(page))) {
    if (line.rfind(".Sh ", 0) == 0) in_examples = line == ".Sh EXAMPLES";
    if (!in_examples) continue;
    if (line.rfind(".Bd -literal", 0) == 0) {
      in_literal = true;
    } else if (line == ".Ed") {
      in_literal = false;
    } else if (in_literal) {
      found.literal.push_back(unescape(line));
    } else if (line.rfind(".Dl $ ", 0) == 0 || line.rfind(".Dl # ", 0) == 0) {
      found.commands.push_back(line);
    }
  }
  return found;
}

const Skipped* skip_entry(const std::string& command) {
  for (const Skipped& s : skipped)
    if (command == s.command) return &s;
  return nullptr;
}

std::string bin_dir() {
  std::string binary = oberlag_test::oberlag_binary();
  return binary.substr(0, binary.rfind('/'));
}

class ManExamples : public Sandbox {
 protected:
  // A directory laid out like the top of the tree, with ./oberlagtab the
  // table of oberlagtab(5).  The test process is in the harness's private
  // mount namespace already.
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // As on a machine where Oberlag is not installed, and so that no
    // example can reach the real spool directory.
    ASSERT_EQ(mount("tmpfs", "/var/spool", "tmpfs", MS_NOSUID, "mode=0755"), 0)
        << "tmpfs on /var/spool: " << strerror(errno);
    RunOptions o;
    o.argv0 = "/bin/sh";
    if (run({"-c", "command -v mandoc && command -v col"}, o).status != 0)
      GTEST_SKIP() << "mandoc or col is not installed (Debian packages mandoc, bsdextrautils)";
    write_file("top/examples/oberlagtab", source_file("examples/oberlagtab"));
    std::string table;
    for (const std::string& line : examples_of("man/oberlagtab.5").literal) table += line + "\n";
    write_file("top/oberlagtab", table);
  }

  // The command of a .Dl line as a reader sees it, without its prompt;
  // empty when mandoc needs more than one line for it.
  std::string rendered(const std::string& dl_line) {
    write_file("render.mdoc",
               ".Dd January 1, 2000\n.Dt RENDER 1\n.Os\n.Sh EXAMPLES\n" + dl_line + "\n");
    RunOptions o;
    o.argv0 = "/bin/sh";
    RunResult r = run({"-c", "mandoc -T ascii render.mdoc | col -bx"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> text;
    bool body = false;
    for (const std::string& line : lines_of(r.out)) {
      if (line == "EXAMPLES") {
        body = true;
      } else if (body && line.rfind("     ", 0) == 0) {
        text.push_back(line.substr(line.find_first_not_of(' ')));
      }
    }
    if (text.size() != 1 || text[0].size() < 2) {
      ADD_FAILURE() << "not one line of the page:\n" << r.out;
      return "";
    }
    return text[0].substr(2);
  }

  RunResult shell(const std::string& command) {
    RunOptions o;
    o.argv0 = "/bin/sh";
    o.cwd = path("top");
    o.env = {"PATH=" + bin_dir() + ":/usr/sbin:/usr/bin:/sbin:/bin"};
    return run({"-c", command}, o);
  }
};

TEST_F(ManExamples, EveryCommandRunsOrIsSkippedForAReason) {
  std::vector<std::string> seen;
  for (const char* page : pages) {
    for (const std::string& source : examples_of(page).commands) {
      SCOPED_TRACE(std::string(page) + ": " + source);
      std::string command = rendered(source);
      if (command.empty()) continue;
      seen.push_back(command);
      if (const Skipped* s = skip_entry(command)) {
        std::cout << "not run: " << command << ": " << s->reason << "\n";
        continue;
      }
      RunResult r = shell(command);
      EXPECT_EQ(r.status, 0) << "stdout:\n" << r.out << "stderr:\n" << r.err;
    }
  }
  EXPECT_GE(seen.size(), 3u) << "the examples were not found";
  // A reason for an example that is gone would hide the next one.
  for (const Skipped& s : skipped)
    EXPECT_NE(std::find(seen.begin(), seen.end(), s.command), seen.end())
        << "no example is the skipped command: " << s.command;
}

TEST_F(ManExamples, TablesHaveNoFaults) {
  constexpr const char* tables[][2] = {{"oberlagtab", "the table of oberlagtab(5)"},
                                       {"examples/oberlagtab", "the example table of the tree"}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t[1]);
    EXPECT_GT(read_file(std::string("top/") + t[0]).size(), 0u);
    RunResult r = shell(std::string("oberlag -T -t ") + t[0] + " -S .");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
