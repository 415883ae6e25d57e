// The text reports keep their columns aligned on a terminal: in a UTF-8
// locale a cell is padded by the columns its characters take (two for a
// wide character, none for a combining mark), elsewhere by its bytes, as
// before.
#include <string>
#include <vector>

#include "status_util.h"
#include "test_util.h"

namespace status_test {
namespace {

// Four columns in six bytes each: wide characters, and a combining mark.
const std::string wide = "\xe6\x97\xa5\xe6\xac\xa1";  // U+65E5 U+6B21
const std::string combined = "cafe\xcc\x81";          // e and U+0301
// Five columns in seven bytes.
const std::string umlauts =
    "gr\xc3\xb6\xc3\x9f"
    "e";

std::string table_text() {
  return "1 0 " + wide + " true\n1 0 " + umlauts + " true\n1 0 " + combined +
         " true\n1 0 daily-disk true\n";
}

oberlag_test::RunOptions in_locale(const std::string& locale) {
  oberlag_test::RunOptions o;
  if (!locale.empty()) o.env = {"LC_ALL=" + locale};
  return o;
}

// The line of the report that starts with name, and the spaces after it.
std::string spaces_after(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& line : lines) {
    if (line.compare(0, name.size(), name) != 0 || line.size() == name.size() ||
        line[name.size()] != ' ')
      continue;
    size_t end = line.find_first_not_of(' ', name.size());
    return line.substr(name.size(), end - name.size());
  }
  return "(no line of " + name + ")";
}

class TextWidthTest : public oberlag_test::RecordsSandbox {
 protected:
  void SetUp() override {
    RecordsSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    write_table(table_text());
    // One run each, for the history.
    ASSERT_EQ(run_scheduler({"-d", "-n"}, oberlag_test::at("2024-03-01 10:00:00")).status, 0);
  }

  std::vector<std::string> report(const std::vector<std::string>& args, const std::string& locale) {
    std::vector<std::string> all = {"-r", records(), "--on", "2024-03-02"};
    all.insert(all.end(), args.begin(), args.end());
    oberlag_test::RunResult r = run_status(all, in_locale(locale));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return oberlag_test::lines_of(r.out);
  }
};

// daily-disk is the widest cell of the JOB column in columns and in
// bytes; two spaces follow it either way.
TEST_F(TextWidthTest, AUtf8LocalePadsByColumns) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--history"}}) {
    SCOPED_TRACE(args.empty() ? "the report" : "the history");
    std::vector<std::string> lines = report(args, "C.UTF-8");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(spaces_after(lines, "JOB"), std::string(9, ' '));
    EXPECT_EQ(spaces_after(lines, wide), std::string(8, ' '));
    EXPECT_EQ(spaces_after(lines, combined), std::string(8, ' '));
    EXPECT_EQ(spaces_after(lines, umlauts), std::string(7, ' '));
    EXPECT_EQ(spaces_after(lines, "daily-disk"), std::string(2, ' '));
  }
}

// In the C locale, and where LC_ALL names no locale that exists, the
// cells are padded by their bytes, as a terminal of single bytes shows
// them.
TEST_F(TextWidthTest, OtherLocalesPadByBytes) {
  for (const std::string& locale :
       {std::string(), std::string("C"), std::string("xx_NONE.UTF-8")}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--history"}}) {
      SCOPED_TRACE("LC_ALL=" + locale + (args.empty() ? ", the report" : ", the history"));
      std::vector<std::string> lines = report(args, locale);
      ASSERT_EQ(lines.size(), 5u);
      EXPECT_EQ(spaces_after(lines, "JOB"), std::string(9, ' '));
      EXPECT_EQ(spaces_after(lines, wide), std::string(6, ' '));
      EXPECT_EQ(spaces_after(lines, combined), std::string(6, ' '));
      EXPECT_EQ(spaces_after(lines, umlauts), std::string(5, ' '));
      EXPECT_EQ(spaces_after(lines, "daily-disk"), std::string(2, ' '));
    }
  }
}

}  // namespace
}  // namespace status_test
