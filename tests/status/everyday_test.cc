// What users meet in everyday use of oberlag-status: options after the
// patterns, records that somebody else may have written, identifiers with
// C1 bytes on the --check line, and long identifiers in --history.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "status_util.h"
#include "test_util.h"

namespace status_test {
namespace {

class EverydayTest : public oberlag_test::RecordsSandbox {
 protected:
  oberlag_test::RunResult bare(const std::vector<std::string>& args) {
    oberlag_test::RunOptions o;
    o.argv0 = status_binary();
    return run(args, o);
  }
};

// Options before, among and after the patterns, as GNU tools take them;
// "--" ends them, and what follows is a pattern even when it looks like
// an option.
TEST_F(EverydayTest, OptionsMayFollowThePatterns) {
  write_table("1 0 backup true\n1 0 -x true\n");
  oberlag_test::RunResult check = bare({"backup", "--check", "-t", table(), "-S", spool()});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out.rfind("OBERLAG OK - 1 job | ", 0), 0u) << check.out;

  Json doc;
  std::string error;
  oberlag_test::RunResult json = bare({"-t", table(), "backup", "--json", "-S", spool()});
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_TRUE(parse_json(json.out, &doc, &error)) << error;
  ASSERT_EQ(doc["jobs"].items.size(), 1u);
  EXPECT_EQ(doc["jobs"].items[0]["name"].s, "backup");

  oberlag_test::RunResult dashes = bare({"-t", table(), "-S", spool(), "--json", "--", "-x"});
  ASSERT_EQ(dashes.status, 0) << dashes.err;
  ASSERT_TRUE(parse_json(dashes.out, &doc, &error)) << error;
  ASSERT_EQ(doc["jobs"].items.size(), 1u);
  EXPECT_EQ(doc["jobs"].items[0]["name"].s, "-x");
}

// A C1 byte outside any UTF-8 sequence is a control to an 8-bit terminal
// and to a monitoring screen: "?" on the --check line, as a C0 one is;
// a valid UTF-8 character stays.
TEST_F(EverydayTest, TheCheckLineShowsC1BytesAsQuestionMarks) {
  const std::string name =
      "a\x85"
      "b\x9b"
      "c\xc3\xa9";
  write_table("1 0 " + name + " true\n");
  write_file("records/" + name, "version=1\nstate=ended\nlast_result=exit\nlast_exit_status=3\n");
  oberlag_test::RunResult r = run_status({"--check", "-r", records()});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out.rfind("OBERLAG CRITICAL - 1 of 1 job: a?b?c\xc3\xa9 exit 3 | ", 0), 0u) << r.out;
}

// --history cuts a long identifier between two characters, never inside
// one: what it shows stays valid UTF-8.
TEST_F(EverydayTest, TheHistoryCutsALongNameBetweenCharacters) {
  const std::string name = std::string(62, 'x') + "\xc3\xa9tail";
  write_table("1 0 " + name + " true\n");
  oberlag_test::RunResult ran = run_scheduler({"-d"}, oberlag_test::at());
  ASSERT_EQ(ran.status, 0) << ran.err;
  oberlag_test::RunResult r = run_status({"--history", "-r", records()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = oberlag_test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[1].substr(0, 63), std::string(62, 'x') + " ") << lines[1];
}

// A records directory that its group may write is the owner's alone when
// the group holds nobody else (a user private group); else anybody of it
// could have planted a record, and the report says so instead of using
// them.  The planted record says ok; the true one said exit 23.
struct TrustCase {
  const char* label;
  const char* group_line;  // added to the group database
  bool trusted;
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.label; }

class RecordsTrust : public EverydayTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(RecordsTrust, AGroupThatHoldsOthersMakesTheRecordsUntrusted) {
  const TrustCase& c = GetParam();
  oberlag_test::ExtraGroups groups(path("group"), c.group_line);
  ASSERT_EQ(chown(records().c_str(), 0, 4242), 0);
  ASSERT_EQ(chmod(records().c_str(), 0775), 0);
  write_table("1 0 backup true\n");
  write_file("records/backup", "version=1\nstate=ended\nlast_result=exit\nlast_exit_status=23\n");
  const std::string why = "members of its group may write to it";

  oberlag_test::RunResult check = run_status({"--check", "-r", records()});
  oberlag_test::RunResult text = run_status({"-r", records()});
  Json doc = status_json({"-r", records()});
  std::string warning =
      "records directory " + records() + " not used: " + why + "; reporting without run records";
  if (c.trusted) {
    EXPECT_EQ(check.status, 2) << check.out;
    EXPECT_EQ(check.out.rfind("OBERLAG CRITICAL - 1 of 1 job: backup exit 23 | ", 0), 0u)
        << check.out;
    EXPECT_EQ(text.err.find(warning), std::string::npos) << text.err;
    EXPECT_EQ(doc["records"].s, records());
    EXPECT_EQ(doc["records_refused"].kind, Json::null);
  } else {
    EXPECT_EQ(check.status, 3) << check.out;
    EXPECT_EQ(check.out,
              "OBERLAG UNKNOWN - records directory " + records() + " not used: " + why + "\n");
    EXPECT_NE(text.err.find(warning), std::string::npos) << text.err;
    EXPECT_EQ(doc["records"].kind, Json::null);
    EXPECT_EQ(doc["records_refused"].s, why);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordsTrust,
    ::testing::Values(TrustCase{"AnotherMember", "oberlagshared:x:4242:nobody\n", false},
                      TrustCase{"OwnersPrivateGroup", "oberlagown:x:4242:\n", true},
                      TrustCase{"OwnerAlone", "oberlagown:x:4242:root\n", true}),
    [](const auto& tested) { return std::string(tested.param.label); });

// In a directory of its owner's, a record that another user owns is not
// used: a warning names it, and the job is judged without it.
TEST_F(EverydayTest, ARecordOfAnotherUserIsNotUsed) {
  write_table("1 0 backup true\n");
  write_file("records/backup", "version=1\nstate=ended\nlast_result=exit\nlast_exit_status=23\n");
  ASSERT_EQ(chown(path("records/backup").c_str(), 65534, 65534), 0);
  oberlag_test::RunResult check = run_status({"--check", "-r", records()});
  EXPECT_EQ(check.out.rfind("OBERLAG OK - 1 job | ", 0), 0u) << check.out;
  EXPECT_NE(check.err.find("run record of job `backup': owned by another user"), std::string::npos)
      << check.err;
}

}  // namespace
}  // namespace status_test
