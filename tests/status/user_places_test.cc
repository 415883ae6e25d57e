// oberlag-status --user reads the places of the user units: the table in
// %E, the spool and the records in %S, as a user's service manager has
// them (XDG_CONFIG_HOME and XDG_STATE_HOME when they are absolute paths,
// else ~/.config and ~/.local/state).  -t, -S and -r still name others.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "status_util.h"
#include "test_util.h"

namespace status_test {
namespace {

class UserPlacesTest : public oberlag_test::Sandbox {
 protected:
  // A table, a spool and a records directory under config and state, the
  // spool with a stamp of the one job.
  void lay_out(const std::string& config, const std::string& state, bool records = true) {
    write_file(config + "/oberlagtab", "1 0 sync true\n");
    write_file(state + "/oberlag/spool/sync", "20240301\n", 0600);
    if (records) {
      ASSERT_EQ(mkdir(path(state + "/oberlag/records").c_str(), 0755), 0);
    }
  }

  Json user_report(const std::vector<std::string>& env, const std::vector<std::string>& args = {}) {
    oberlag_test::RunOptions o;
    o.argv0 = status_binary();
    o.env = env;
    std::vector<std::string> all = {"--user", "--json", "--on", "2024-03-02"};
    all.insert(all.end(), args.begin(), args.end());
    oberlag_test::RunResult r = run(all, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Json doc;
    std::string error;
    EXPECT_TRUE(parse_json(r.out, &doc, &error)) << error << "\n" << r.out;
    return doc;
  }

  void expect_places(const Json& doc, const std::string& config, const std::string& state) {
    EXPECT_EQ(doc["table"].s, path(config + "/oberlagtab"));
    EXPECT_EQ(doc["spool"].s, path(state + "/oberlag/spool"));
    EXPECT_EQ(doc["records"].s, path(state + "/oberlag/records"));
    ASSERT_EQ(doc["jobs"].items.size(), 1u);
    EXPECT_EQ(doc["jobs"].items[0]["last_run"].s, "2024-03-01");
  }
};

TEST_F(UserPlacesTest, BelowTheHomeDirectory) {
  lay_out("home/.config", "home/.local/state");
  expect_places(user_report({"HOME=" + path("home")}), "home/.config", "home/.local/state");
}

TEST_F(UserPlacesTest, WhereXdgVariablesSay) {
  lay_out("config", "state");
  Json doc = user_report({"HOME=" + path("home"), "XDG_CONFIG_HOME=" + path("config"),
                          "XDG_STATE_HOME=" + path("state")});
  expect_places(doc, "config", "state");
}

// A relative or empty XDG variable is no directory of the user's: the
// default below the home directory holds.
TEST_F(UserPlacesTest, RelativeOrEmptyXdgVariablesAreIgnored) {
  lay_out("home/.config", "home/.local/state");
  Json doc = user_report({"HOME=" + path("home"), "XDG_CONFIG_HOME=config", "XDG_STATE_HOME="});
  expect_places(doc, "home/.config", "home/.local/state");
}

// The home directory is not needed when both variables name the places.
TEST_F(UserPlacesTest, NoHomeNeededBesideTheXdgVariables) {
  lay_out("config", "state");
  Json doc = user_report(
      {"HOME=relative", "XDG_CONFIG_HOME=" + path("config"), "XDG_STATE_HOME=" + path("state")});
  expect_places(doc, "config", "state");
}

// As for the system's records: without the directory there are none,
// and nothing is wrong.
TEST_F(UserPlacesTest, NoRecordsDirectoryNoRecords) {
  lay_out("home/.config", "home/.local/state", false);
  Json doc = user_report({"HOME=" + path("home")});
  EXPECT_EQ(doc["records"].kind, Json::null);
  EXPECT_EQ(doc["spool"].s, path("home/.local/state/oberlag/spool"));
}

// An option names another place for its part; with -t or -S the
// records are the user's only when -r names them, as without --user.
TEST_F(UserPlacesTest, OptionsNameOtherPlaces) {
  lay_out("home/.config", "home/.local/state");
  write_file("other/oberlagtab", "1 0 sync true\n1 0 clean true\n");
  Json doc = user_report({"HOME=" + path("home")}, {"-t", path("other/oberlagtab")});
  EXPECT_EQ(doc["table"].s, path("other/oberlagtab"));
  EXPECT_EQ(doc["spool"].s, path("home/.local/state/oberlag/spool"));
  EXPECT_EQ(doc["records"].kind, Json::null);
  EXPECT_EQ(doc["jobs"].items.size(), 2u);
  ASSERT_EQ(mkdir(path("other-records").c_str(), 0755), 0);
  doc = user_report({"HOME=" + path("home")}, {"-r", path("other-records")});
  EXPECT_EQ(doc["table"].s, path("home/.config/oberlagtab"));
  EXPECT_EQ(doc["records"].s, path("other-records"));
}

TEST_F(UserPlacesTest, UsageNamesIt) {
  oberlag_test::RunOptions o;
  o.argv0 = status_binary();
  oberlag_test::RunResult r = run({"-h"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n                       [--user] [--on YYYY-MM-DD]\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n --user        Read your own table"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace status_test
