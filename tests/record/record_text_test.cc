// The text of a run record: what each kind of run leaves, read back the
// same; version-1 texts, which machines hold today, still read; a slot cut
// short at any byte never reads as a record; texts that are no record.
#include "record/record_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "record/record.h"
#include "stamp/stamp.h"

namespace {

run_record base() {
  run_record r;
  clear_record(&r);
  r.scheduler_pid = 4242;
  r.planned_start = 1705917600;
  return r;
}

std::string slot_of(const run_record& r, uint64_t seq) {
  std::string slot(record_slot_size, '\0');
  EXPECT_EQ(format_record_slot(&r, seq, slot.data()), 0);
  return slot;
}

// A file of two slots: a then b, as the writer leaves them in turn.
run_record read_file_bytes(const std::string& bytes, uint64_t* seq, int* slot) {
  run_record r;
  if (parse_record_slots(bytes.data(), static_cast<int>(bytes.size()), &r, seq, slot) == -1)
    r.state = state_none;
  return r;
}

void expect_same(const run_record& a, const run_record& b) {
  EXPECT_EQ(a.state, b.state);
  EXPECT_EQ(a.scheduler_pid, b.scheduler_pid);
  EXPECT_EQ(a.planned_start, b.planned_start);
  EXPECT_EQ(a.pid, b.pid);
  EXPECT_EQ(a.start, b.start);
  EXPECT_EQ(a.first_seen, b.first_seen);
  EXPECT_EQ(a.stamp, b.stamp);
  EXPECT_EQ(a.last_result, b.last_result);
  EXPECT_EQ(a.last_code, b.last_code);
  EXPECT_EQ(a.last_output_bytes, b.last_output_bytes);
  EXPECT_EQ(a.last_mail, b.last_mail);
  EXPECT_EQ(a.last_line, b.last_line);
  EXPECT_STREQ(a.last_reason, b.last_reason);
  EXPECT_EQ(a.last_success, b.last_success);
  ASSERT_EQ(a.nhistory, b.nhistory);
  for (int i = 0; i < a.nhistory; i++) {
    EXPECT_EQ(a.history[i].start, b.history[i].start) << i;
    EXPECT_EQ(a.history[i].end, b.history[i].end) << i;
    EXPECT_EQ(a.history[i].result, b.history[i].result) << i;
    EXPECT_EQ(a.history[i].code, b.history[i].code) << i;
    EXPECT_EQ(a.history[i].output_bytes, b.history[i].output_bytes) << i;
    EXPECT_EQ(a.history[i].mail, b.history[i].mail) << i;
    EXPECT_EQ(a.history[i].line, b.history[i].line) << i;
    EXPECT_EQ(a.history[i].kept, b.history[i].kept) << i;
  }
  EXPECT_EQ(a.output_kept, b.output_kept);
  if (a.output_kept > 0) {
    EXPECT_EQ(a.output_sum, b.output_sum);
  }
}

struct SlotCase {
  const char* label;
  run_record record;
  const char* holds;  // a line the slot's text must hold
};

void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.label; }

SlotCase selected_never_run() {
  run_record r = base();
  r.state = state_selected;
  r.first_seen = 1705917600;
  r.stamp = stamp_unknown;
  return {"SelectedNeverRun", r, "\nstamp=empty\n"};
}

SlotCase started_after_failures() {
  run_record r = base();
  r.state = state_started;
  r.pid = 4243;
  r.start = 1705917660;
  r.first_seen = 1705000000;
  r.stamp = serial_day(2024, 1, 21);
  r.last_start = 1705831200;
  r.last_end = 1705831230;
  r.last_result = result_exit;
  r.last_code = 23;
  r.last_output_bytes = 12;
  r.last_mail = mail_sent;
  r.last_line = 7;
  r.last_success = 1705744800;
  // Ten runs: the most a record keeps.
  for (int i = 0; i < history_size; i++)
    r.history[r.nhistory++] = {1705831200 - 86400ll * i,
                               1705831230 - 86400ll * i,
                               i == 0       ? result_exit
                               : i % 3 == 0 ? result_signal
                                            : result_ok,
                               i == 0       ? 23
                               : i % 3 == 0 ? 9
                                            : 0,
                               i == 0 ? 12 : -1,
                               i == 0 ? mail_sent : mail_none,
                               7,
                               0};
  return {"StartedAfterFailures", r, "\nstamp=2024-01-21\n"};
}

SlotCase skipped_with_a_reason() {
  run_record r = base();
  r.state = state_ended;
  r.first_seen = 1705917600;
  r.last_end = 1705917600;
  r.last_result = result_skipped;
  r.last_line = 2;
  snprintf(r.last_reason, sizeof r.last_reason, "%s",
           "Can't open timestamp file for job j: No space left on device");
  r.history[r.nhistory++] = {0, 1705917600, result_skipped, 0, -1, mail_none, 2, 0};
  return {"SkippedWithAReason", r,
          "\nlast_reason=Can't open timestamp file for job j: No space left on device\n"};
}

SlotCase stopped_before_its_start() {
  run_record r = base();
  r.state = state_stopped;
  r.stamp = 0;
  r.last_start = 1705831200;
  r.last_end = r.last_success = 1705831201;
  r.last_result = result_ok;
  r.last_output_bytes = 0;
  r.history[r.nhistory++] = {1705831200, 1705831201, result_ok, 0, 0, mail_none, 0, 0};
  return {"StoppedBeforeItsStart", r, "\nstate=stopped\n"};
}

// Output kept after the slots: its length and sum, and the bytes kept of
// each run beside the run; a run of nothing kept says nothing of it.
SlotCase ended_with_kept_output() {
  run_record r = base();
  r.state = state_ended;
  r.last_start = 1705917600;
  r.last_end = r.last_success = 1705917612;
  r.last_result = result_ok;
  r.last_output_bytes = 120;
  r.last_mail = mail_sent;
  r.last_line = 3;
  r.output_kept = 120;
  r.output_sum = 0x0badf00d;
  r.history[r.nhistory++] = {1705917600, 1705917612, result_ok, 0, 120, mail_sent, 3, 120};
  r.history[r.nhistory++] = {1705831200, 1705831201, result_ok, 0, 0, mail_none, 3, 0};
  return {"EndedWithKeptOutput", r,
          "\nlast_output_bytes=120\noutput_kept=120\noutput_sum=0badf00d\nlast_mail=sent\n"
          "last_line=3\nlast_reason=\nlast_success=1705917612\n"
          "run=1705917600 1705917612 ok 0 120 sent 3 120\n"
          "run=1705831200 1705831201 ok 0 0 none 3\n\n"};
}

class RecordSlot : public ::testing::TestWithParam<SlotCase> {};

TEST_P(RecordSlot, WrittenAndReadBack) {
  const SlotCase& c = GetParam();
  std::string slot = slot_of(c.record, 41);
  EXPECT_NE(slot.find(c.holds), std::string::npos) << slot;
  EXPECT_EQ(slot.rfind("oberlag-record 2 seq=41\n", 0), 0u);
  EXPECT_NE(slot.find("\nend seq=41 sum="), std::string::npos);
  uint64_t seq = 0;
  int which = -1;
  // In either slot of the file, the other one empty.
  for (int at = 0; at < 2; at++) {
    std::string file(record_file_size, '\0');
    file.replace(static_cast<size_t>(at) * record_slot_size, record_slot_size, slot);
    run_record back = read_file_bytes(file, &seq, &which);
    EXPECT_EQ(seq, 41u);
    EXPECT_EQ(which, at);
    expect_same(back, c.record);
  }
}

INSTANTIATE_TEST_SUITE_P(Record, RecordSlot,
                         ::testing::Values(selected_never_run(), started_after_failures(),
                                           skipped_with_a_reason(), stopped_before_its_start(),
                                           ended_with_kept_output()),
                         [](const auto& tested) { return std::string(tested.param.label); });

// The newer whole slot is the record; a slot that a write has changed in
// part, from its front or from its back, at any byte, is never read: the
// file still says the state before the write, whole.
TEST(RecordSlot, ASlotCutShortAtAnyByteIsNeverRead) {
  run_record before = started_after_failures().record;
  run_record after = before;
  after.state = state_ended;
  after.last_result = result_ok;
  after.last_code = 0;
  after.last_success = 1705917700;
  std::string older = slot_of(before, 6);
  std::string newest = slot_of(before, 7);
  std::string next = slot_of(after, 8);
  for (size_t cut = 0; cut <= record_slot_size; cut++) {
    for (int from_front = 0; from_front < 2; from_front++) {
      // The write of seq 8 goes over seq 6, in the first slot.
      std::string first = from_front ? next.substr(0, cut) + older.substr(cut)
                                     : older.substr(0, record_slot_size - cut) +
                                           next.substr(record_slot_size - cut);
      uint64_t seq = 0;
      int which = -1;
      run_record read = read_file_bytes(first + newest, &seq, &which);
      // Where the bytes not yet written happen to be those of the new
      // slot (the blanks of its end), the slot is the new one whole.
      if (first == next) {
        ASSERT_EQ(seq, 8u) << cut;
        ASSERT_EQ(read.state, state_ended);
        ASSERT_EQ(read.last_success, 1705917700);
      } else {
        ASSERT_EQ(seq, 7u) << "cut at " << cut
                           << (from_front ? " from the front" : " from the back");
        ASSERT_EQ(which, 1);
        ASSERT_EQ(read.state, state_started);
        ASSERT_EQ(read.last_result, result_exit);
      }
    }
  }
}

// The sum is FNV-1a over every byte, however many newlines end the bytes:
// none, a few, a slot's worth, all of them, and newlines that do not end.
TEST(RecordSum, IsFnv1aOfEveryByte) {
  auto fnv = [](uint32_t h, const std::string& bytes) {
    for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
    return h;
  };
  EXPECT_EQ(record_sum("", 0), 2166136261u);
  EXPECT_EQ(record_sum("a", 1), 0xe40c292cu);  // the published value for "a"
  uint32_t start = 2166136261u;
  for (const std::string& text : {std::string(""), std::string("state=ended\nx"),
                                  std::string("a\n\n\nb"), std::string(700, 'k')}) {
    for (size_t newlines = 0; newlines <= 2 * record_slot_size; newlines++) {
      std::string bytes = text + std::string(newlines, '\n');
      ASSERT_EQ(record_sum_more(start, bytes.data(), bytes.size()), fnv(start, bytes))
          << text.size() << " bytes and " << newlines << " newlines from " << start;
      start = start * 2654435761u + 1;  // every low nibble in turn
    }
  }
}

// A slot of seq 5 whose keys are text, with its sum: what a writer of
// another version, or a hand, may leave.
std::string slot_with_text(const std::string& text) {
  constexpr int body = record_slot_size - record_trailer_size;
  std::string slot(record_slot_size, '\n');
  std::string head = "oberlag-record 2 seq=5\nstate=ended\nlast_result=ok\nlast_mail=none\n";
  slot.replace(0, head.size() + text.size(), head + text);
  char tail[record_trailer_size + 1];
  int n = snprintf(tail, sizeof tail, "end seq=5 sum=%08x", record_sum(slot.data(), body));
  std::string trailer(tail, static_cast<size_t>(n));
  trailer.resize(record_trailer_size - 1, ' ');
  slot.replace(body, record_trailer_size, trailer + "\n");
  return slot;
}

// A run line is its words between blanks of any kind: seven, or eight
// with the bytes kept; fewer or more, or a word of no meaning, and the run
// is not read.  A word longer than any number is two words, as the first
// reader of these lines took it.
TEST(RecordSlot, WhatIsARunLine) {
  struct {
    const char* line;
    int read;
    int64_t kept;
  } cases[] = {
      {"1705917600 1705917612 ok 0 120 sent 3", 1, 0},
      {"1705917600 1705917612 ok 0 120 sent 3 120", 1, 120},
      {"  1705917600\t1705917612 ok\v0 120  sent 3\f120 \r", 1, 120},
      {"- - skipped - - none 3", 1, 0},
      {"1705917600 1705917612 ok 0 120 sent 3 120 9", 0, 0},
      {"1705917600 1705917612 ok 0 120 sent", 0, 0},
      {"1705917600 1705917612 fine 0 120 sent 3", 0, 0},
      {"1705917600 1705917612 ok 0 120 maybe 3", 0, 0},
      {"1705917600 1705917612 ok 0 120 sent 123456789012345678901234567", 1, 4567},
      {"1705917600 1705917612 ok 0 120 sent 3 1234567890123456789012345", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    std::string slot = slot_with_text(std::string("run=") + c.line + "\n");
    run_record r;
    uint64_t seq;
    int which;
    ASSERT_EQ(parse_record_slots(slot.data(), record_slot_size, &r, &seq, &which), 0) << c.line;
    ASSERT_EQ(r.nhistory, c.read) << c.line;
    if (c.read) {
      EXPECT_EQ(r.history[0].kept, c.kept) << c.line;
    }
  }
}

// A slot with one byte changed, or its two ends disagreeing, is none.
TEST(RecordSlot, AChangedByteIsSeen) {
  std::string slot = slot_of(started_after_failures().record, 3);
  run_record r;
  uint64_t seq;
  int which;
  for (size_t at : {size_t{30}, size_t{300}, slot.size() / 2, slot.size() - 60}) {
    std::string changed = slot;
    changed[at] = changed[at] == 'x' ? 'y' : 'x';
    EXPECT_EQ(parse_record_slots(changed.data(), record_slot_size, &r, &seq, &which), -1) << at;
  }
  std::string other_seq = slot;
  other_seq.replace(other_seq.find("seq=3"), 5, "seq=4");
  EXPECT_EQ(parse_record_slots(other_seq.data(), record_slot_size, &r, &seq, &which), -1);
}

// A record with every value at its widest still fits its slot: ten runs,
// the longest reason, the largest numbers.
TEST(RecordSlot, TheWidestRecordFits) {
  constexpr int64_t widest = INT64_MAX;
  run_record r = base();
  r.state = state_selected;
  r.scheduler_pid = r.pid = INT32_MAX;
  r.planned_start = r.start = r.first_seen = r.last_start = r.last_end = r.last_success = widest;
  r.stamp = serial_day(5867441, 12, 31);
  r.last_result = result_skipped;
  r.last_output_bytes = widest;
  r.last_mail = mail_pending;
  r.last_line = INT32_MAX;
  std::string reason(reason_size - 1, 'r');
  snprintf(r.last_reason, sizeof r.last_reason, "%s", reason.c_str());
  for (int i = 0; i < history_size; i++)
    r.history[r.nhistory++] = {widest, widest,       result_skipped, 255,
                               widest, mail_pending, INT32_MAX,      kept_total_limit};
  r.output_kept = kept_total_limit;
  r.output_sum = UINT32_MAX;
  std::string slot(record_slot_size, '\0');
  ASSERT_EQ(format_record_slot(&r, UINT64_MAX, slot.data()), 0);
  run_record back;
  uint64_t seq;
  int which;
  ASSERT_EQ(parse_record_slots(slot.data(), record_slot_size, &back, &seq, &which), 0);
  EXPECT_EQ(seq, UINT64_MAX);
  EXPECT_STREQ(back.last_reason, r.last_reason);
  EXPECT_EQ(back.nhistory, history_size);
  EXPECT_EQ(back.output_kept, kept_total_limit);
  EXPECT_EQ(back.output_sum, UINT32_MAX);
  EXPECT_EQ(back.history[history_size - 1].kept, kept_total_limit);
}

// The version-1 texts that the scheduler wrote until now.
struct Version1Case {
  const char* label;
  const char* text;
  int state, result, code, mail;
  int64_t last_success;
};

void PrintTo(const Version1Case& c, std::ostream* os) { *os << c.label; }

class Version1 : public ::testing::TestWithParam<Version1Case> {};

TEST_P(Version1, StillRead) {
  const Version1Case& c = GetParam();
  run_record r;
  ASSERT_EQ(parse_record_v1(c.text, &r), 0);
  EXPECT_EQ(r.state, c.state);
  EXPECT_EQ(r.last_result, c.result);
  EXPECT_EQ(r.last_code, c.code);
  EXPECT_EQ(r.last_mail, c.mail);
  EXPECT_EQ(r.last_success, c.last_success);
  EXPECT_EQ(r.stamp, stamp_not_recorded) << "version 1 did not say";
  EXPECT_EQ(r.nhistory, c.result == result_none ? 0 : 1);
  if (r.nhistory == 1) {
    EXPECT_EQ(r.history[0].result, c.result);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Record, Version1,
    ::testing::Values(
        Version1Case{"SelectedNeverRun",
                     "version=1\nstate=selected\nscheduler_pid=4242\nplanned_start=1705917600\n"
                     "pid=\nstart=\nlast_start=\nlast_end=\nlast_duration=\nlast_result=\n"
                     "last_exit_status=\nlast_signal=\nlast_output_bytes=\nlast_mail=\n"
                     "last_success=\n",
                     state_selected, result_none, 0, mail_none, 0},
        Version1Case{"StartedAfterAFailure",
                     "version=1\nstate=started\nscheduler_pid=4242\nplanned_start=1705917600\n"
                     "pid=4243\nstart=1705917660\nlast_start=1705831200\nlast_end=1705831230\n"
                     "last_duration=30\nlast_result=exit\nlast_exit_status=23\nlast_signal=\n"
                     "last_output_bytes=12\nlast_mail=sent\nlast_success=1705744800\n",
                     state_started, result_exit, 23, mail_sent, 1705744800},
        Version1Case{"EndedByASignal",
                     "version=1\nstate=ended\nscheduler_pid=4242\nplanned_start=1705917600\n"
                     "pid=4243\nstart=1705917600\nlast_start=1705917600\nlast_end=1705917605\n"
                     "last_duration=5\nlast_result=signal\nlast_exit_status=\nlast_signal=9\n"
                     "last_output_bytes=0\nlast_mail=none\nlast_success=\n",
                     state_ended, result_signal, 9, mail_none, 0},
        Version1Case{"Skipped",
                     "version=1\nstate=ended\nscheduler_pid=4242\nplanned_start=1705917600\n"
                     "pid=\nstart=\nlast_start=\nlast_end=1705917600\nlast_duration=\n"
                     "last_result=skipped\nlast_exit_status=\nlast_signal=\nlast_output_bytes=\n"
                     "last_mail=\nlast_success=\n",
                     state_ended, result_skipped, 0, mail_none, 0}),
    [](const auto& tested) { return std::string(tested.param.label); });

// Keys in another order, unknown keys and a missing final newline are
// still a record; another version, a missing state or a word of no
// meaning is none.
TEST(Version1, WhatIsARecord) {
  run_record r;
  EXPECT_EQ(parse_record_v1("state=ended\nnew_key=x\nlast_result=exit\nversion=1\n"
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
    EXPECT_EQ(parse_record_v1(bad, &r), -1) << bad;
    EXPECT_EQ(r.state, state_none) << bad;
  }
}

}  // namespace
