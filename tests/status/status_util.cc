#include "status_util.h"

namespace status_test {

std::string status_binary() { return OBERLAG_STATUS_BINARY; }

oberlag_test::RunResult StatusTest::status(const std::vector<std::string>& args,
                                           const oberlag_test::RunOptions& o) {
  oberlag_test::RunOptions with = o;
  with.argv0 = status_binary();
  std::vector<std::string> all = {"-t", table(), "-S", spool()};
  all.insert(all.end(), args.begin(), args.end());
  return run(all, with);
}

Json StatusTest::status_json(const std::vector<std::string>& args,
                             const oberlag_test::RunOptions& o) {
  std::vector<std::string> all = args;
  all.insert(all.begin(), "--json");
  oberlag_test::RunResult r = status(all, o);
  EXPECT_EQ(r.status, 0) << r.err;
  Json doc;
  std::string error;
  EXPECT_TRUE(parse_json(r.out, &doc, &error)) << error << "\n" << r.out;
  return doc;
}

const Json& StatusTest::job_at_line(const Json& doc, int line) {
  for (const Json& j : doc["jobs"].items)
    if (j["line"].n == line) return j;
  ADD_FAILURE() << "no job of line " << line;
  static const Json none;
  return none;
}

}  // namespace status_test
