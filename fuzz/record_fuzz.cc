// Fuzz target over the reader of run records, which reads a directory that
// another program may write: the bytes of a file, as the two slots of a
// version-2 record and as a version-1 text, and as a whole file, the
// output kept after the slots too.  Whatever it accepts stays in the
// ranges its users index tables with; a record it read, written and read
// again, then written once more, gives the same slot byte for byte: after
// one writing (which drops what a record of its state does not say)
// nothing is lost or made up.  A kept output that it reads back is the
// file's bytes after the slots, as long as the slot says, with its sum.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "record/record.h"
#include "record/record_text.h"

// The entry point that libFuzzer (or the replay program) calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

[[noreturn]] void finding(const char* what, long long value) {
  fprintf(stderr, "record_fuzz: %s: %lld\n", what, value);
  abort();
}

void check_ranges(const run_record& r) {
  if (r.state <= state_none || r.state > state_stopped) finding("state", r.state);
  if (r.last_result < result_none || r.last_result > last_result_kind)
    finding("last_result", r.last_result);
  if (r.last_mail < mail_none || r.last_mail > mail_failed) finding("last_mail", r.last_mail);
  if (r.last_code < 0 || r.last_code > 255) finding("last_code", r.last_code);
  if (r.nhistory < 0 || r.nhistory > history_size) finding("nhistory", r.nhistory);
  if (memchr(r.last_reason, '\0', sizeof r.last_reason) == nullptr) finding("reason unended", 0);
  if (r.output_kept < 0 || r.output_kept > kept_total_limit) finding("output_kept", r.output_kept);
  for (int i = 0; i < r.nhistory; i++) {
    const run_entry& e = r.history[i];
    if (e.result <= result_none || e.result > last_result_kind) finding("run result", e.result);
    if (e.mail < mail_none || e.mail > mail_failed) finding("run mail", e.mail);
    if (e.code < 0 || e.code > 255) finding("run code", e.code);
    if (e.kept < 0 || e.kept > kept_total_limit) finding("run kept", e.kept);
  }
}

void check_same(const run_record& a, const run_record& b) {
  if (a.state != b.state || a.scheduler_pid != b.scheduler_pid ||
      a.planned_start != b.planned_start || a.pid != b.pid || a.start != b.start ||
      a.first_seen != b.first_seen || a.stamp != b.stamp || a.last_result != b.last_result ||
      a.last_code != b.last_code || a.last_mail != b.last_mail || a.last_line != b.last_line ||
      a.last_success != b.last_success || strcmp(a.last_reason, b.last_reason) != 0 ||
      a.output_kept != b.output_kept || (a.output_kept > 0 && a.output_sum != b.output_sum) ||
      a.nhistory != b.nhistory)
    finding("written back, read otherwise", a.state);
  for (int i = 0; i < a.nhistory; i++)
    if (memcmp(&a.history[i], &b.history[i], sizeof a.history[i]) != 0)
      finding("a run written back, read otherwise", i);
}

// The bytes as a file: the record that read_record_fd finds in it, and
// the output kept after its slots.
void read_as_file(const char* bytes, size_t size) {
  static int fd = -1;
  if (fd == -1) fd = memfd_create("record", 0);
  if (fd == -1) finding("memfd_create", 0);
  if (ftruncate(fd, 0) == -1 || pwrite(fd, bytes, size, 0) != static_cast<ssize_t>(size))
    finding("writing the file", static_cast<long long>(size));
  run_record r;
  uint64_t seq;
  int slot;
  const char* why;
  if (read_record_fd(fd, &r, &seq, &slot, &why) != record_read) return;
  check_ranges(r);
  if (r.output_kept == 0) return;
  static char kept[kept_total_limit];
  // No records directory: only the file's own copy after its slots.
  uid_t owner;
  if (read_kept_output(-1, "record", fd, &r, kept, &owner) != kept_read) return;
  auto len = static_cast<size_t>(r.output_kept);
  if (size < kept_output_at + len) finding("kept output beyond the file", r.output_kept);
  if (memcmp(kept, bytes + kept_output_at, len) != 0) finding("kept output not the file's", 0);
  if (record_sum(kept, len) != r.output_sum) finding("kept output of another sum", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The slots, and room for a kept output after them.
  if (size > 2 * record_file_size) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  read_as_file(bytes, size);
  if (size > record_file_size) size = record_file_size;
  run_record r;
  uint64_t seq;
  int slot;
  if (parse_record_slots(bytes, static_cast<int>(size), &r, &seq, &slot) == 0) {
    check_ranges(r);
    if (slot != 0 && slot != 1) finding("slot", slot);
    char first[record_slot_size], second[record_slot_size];
    if (format_record_slot(&r, seq, first) == 0) {
      run_record once, twice;
      uint64_t once_seq, twice_seq;
      int once_slot, twice_slot;
      if (parse_record_slots(first, record_slot_size, &once, &once_seq, &once_slot) != 0)
        finding("a slot written is not read", static_cast<long long>(seq));
      if (once_seq != seq) finding("sequence", static_cast<long long>(once_seq));
      check_ranges(once);
      if (format_record_slot(&once, seq, second) != 0) finding("a slot read does not fit", 0);
      if (parse_record_slots(second, record_slot_size, &twice, &twice_seq, &twice_slot) != 0)
        finding("a slot written twice is not read", 0);
      check_same(once, twice);
      if (memcmp(first, second, record_slot_size) != 0) finding("written twice, otherwise", 0);
    }
  }
  char text[record_file_size + 1];
  memcpy(text, bytes, size);
  text[size] = '\0';
  if (parse_record_v1(text, &r) == 0) check_ranges(r);
  return 0;
}
