// The text of a run record: what each kind of run leaves, read back the
// same, and texts that are no record of ours.
#include <gtest/gtest.h>

#include <string>

#include "record/record.h"

namespace {

std::string text_of(const run_record& r) {
  char buf[1024];
  int len = format_record(&r, buf, sizeof buf);
  EXPECT_GT(len, 0);
  return len > 0 ? std::string(buf, static_cast<size_t>(len)) : "";
}

run_record base() {
  run_record r;
  clear_record(&r);
  r.scheduler_pid = 4242;
  r.planned_start = 1705917600;
  return r;
}

struct TextCase {
  const char* label;
  run_record record;
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

TextCase selected_never_run() {
  run_record r = base();
  r.state = state_selected;
  return {"SelectedNeverRun", r,
          "version=1\nstate=selected\nscheduler_pid=4242\nplanned_start=1705917600\npid=\n"
          "start=\nlast_start=\nlast_end=\nlast_duration=\nlast_result=\nlast_exit_status=\n"
          "last_signal=\nlast_output_bytes=\nlast_mail=\nlast_success=\n"};
}

TextCase started_after_a_failure() {
  run_record r = base();
  r.state = state_started;
  r.pid = 4243;
  r.start = 1705917660;
  r.last_start = 1705831200;
  r.last_end = 1705831230;
  r.last_result = result_exit;
  r.last_code = 23;
  r.last_output_bytes = 12;
  r.last_mail = mail_sent;
  r.last_success = 1705744800;
  return {"StartedAfterAFailure", r,
          "version=1\nstate=started\nscheduler_pid=4242\nplanned_start=1705917600\npid=4243\n"
          "start=1705917660\nlast_start=1705831200\nlast_end=1705831230\nlast_duration=30\n"
          "last_result=exit\nlast_exit_status=23\nlast_signal=\nlast_output_bytes=12\n"
          "last_mail=sent\nlast_success=1705744800\n"};
}

TextCase ended_by_a_signal() {
  run_record r = base();
  r.state = state_ended;
  r.pid = 4243;
  r.start = r.last_start = 1705917600;
  r.last_end = 1705917605;
  r.last_result = result_signal;
  r.last_code = 9;
  r.last_output_bytes = 0;
  r.last_mail = mail_none;
  return {"EndedByASignal", r,
          "version=1\nstate=ended\nscheduler_pid=4242\nplanned_start=1705917600\npid=4243\n"
          "start=1705917600\nlast_start=1705917600\nlast_end=1705917605\nlast_duration=5\n"
          "last_result=signal\nlast_exit_status=\nlast_signal=9\nlast_output_bytes=0\n"
          "last_mail=none\nlast_success=\n"};
}

TextCase ended_ok() {
  run_record r = base();
  r.state = state_ended;
  r.pid = 4243;
  r.start = r.last_start = 1705917600;
  r.last_end = r.last_success = 1705917600;
  r.last_result = result_ok;
  r.last_output_bytes = 3;
  r.last_mail = mail_failed;
  return {"EndedOk", r,
          "version=1\nstate=ended\nscheduler_pid=4242\nplanned_start=1705917600\npid=4243\n"
          "start=1705917600\nlast_start=1705917600\nlast_end=1705917600\nlast_duration=0\n"
          "last_result=ok\nlast_exit_status=0\nlast_signal=\nlast_output_bytes=3\n"
          "last_mail=failed\nlast_success=1705917600\n"};
}

TextCase skipped() {
  run_record r = base();
  r.state = state_ended;
  r.last_end = 1705917600;
  r.last_result = result_skipped;
  return {"Skipped", r,
          "version=1\nstate=ended\nscheduler_pid=4242\nplanned_start=1705917600\npid=\n"
          "start=\nlast_start=\nlast_end=1705917600\nlast_duration=\nlast_result=skipped\n"
          "last_exit_status=\nlast_signal=\nlast_output_bytes=\nlast_mail=\nlast_success=\n"};
}

class RecordText : public ::testing::TestWithParam<TextCase> {};

TEST_P(RecordText, WrittenAndReadBack) {
  const TextCase& c = GetParam();
  EXPECT_EQ(text_of(c.record), c.text);
  run_record back;
  ASSERT_EQ(parse_record(c.text.c_str(), &back), 0);
  EXPECT_EQ(text_of(back), c.text);
  EXPECT_EQ(back.state, c.record.state);
  EXPECT_EQ(back.last_result, c.record.last_result);
  EXPECT_EQ(back.last_code, c.record.last_code);
  EXPECT_EQ(back.last_success, c.record.last_success);
}

INSTANTIATE_TEST_SUITE_P(Record, RecordText,
                         ::testing::Values(selected_never_run(), started_after_a_failure(),
                                           ended_by_a_signal(), ended_ok(), skipped()),
                         [](const auto& tested) { return std::string(tested.param.label); });

// Keys in another order, unknown keys and a missing final newline are
// still a record; another version, a missing state or a word of no
// meaning is none.
TEST(RecordText, WhatIsARecord) {
  run_record r;
  EXPECT_EQ(parse_record("state=ended\nnew_key=x\nlast_result=exit\nversion=1\n"
                         "last_exit_status=3\nlast_signal=9",
                         &r),
            0);
  EXPECT_EQ(r.state, state_ended);
  EXPECT_EQ(r.last_result, result_exit);
  EXPECT_EQ(r.last_code, 3);
  for (const char* bad :
       {"", "version=2\nstate=ended\n", "state=ended\n", "version=1\n", "version=1\nstate=done\n",
        "version=1\nstate=ended\nlast_result=fine\n", "version=1\nstate=ended\nlast_mail=maybe\n",
        "\x7f"
        "ELF\x02\x01"}) {
    EXPECT_EQ(parse_record(bad, &r), -1) << bad;
    EXPECT_EQ(r.state, state_none) << bad;
  }
}

// A buffer too small is said, not overrun.
TEST(RecordText, TooSmallABuffer) {
  run_record r = started_after_a_failure().record;
  char buf[64];
  EXPECT_EQ(format_record(&r, buf, sizeof buf), -1);
}

}  // namespace
