// Reading the run records that the scheduler writes, independently of
// its own reader: a version-2 file is two slots of 2048 bytes, each
// "oberlag-record 2 seq=N" ... "end seq=N sum=X" at its end, X the FNV-1a
// hash (32 bits, in hex) of the bytes before that last line; the newest
// slot whose ends agree and whose sum matches is the record.  And the
// fixture of the tests that keep records, RecordsSandbox.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace oberlag_test {

struct RecordFile {
  bool whole = false;  // a slot was found
  uint64_t seq = 0;
  std::map<std::string, std::string> keys;
  std::vector<std::string> runs;  // the values of the "run=" lines, in order
  // The value of key, "" when absent.
  std::string operator[](const std::string& key) const {
    auto it = keys.find(key);
    return it == keys.end() ? "" : it->second;
  }
};

inline RecordFile newest_record_slot(const std::string& bytes) {
  constexpr size_t slot_size = 2048, trailer = 48;
  RecordFile best;
  for (size_t at = 0; at + slot_size <= bytes.size() && at < 2 * slot_size; at += slot_size) {
    std::string slot = bytes.substr(at, slot_size);
    unsigned long long head = 0, tail = 0;
    unsigned sum = 0;
    if (sscanf(slot.c_str(), "oberlag-record 2 seq=%llu\n", &head) != 1) continue;
    std::string end = slot.substr(slot_size - trailer);
    if (sscanf(end.c_str(), "end seq=%llu sum=%x", &tail, &sum) != 2 || tail != head) continue;
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < slot_size - trailer; i++)
      h = (h ^ static_cast<unsigned char>(slot[i])) * 16777619u;
    if (h != sum || (best.whole && head <= best.seq)) continue;
    RecordFile r;
    r.whole = true;
    r.seq = head;
    size_t line = slot.find('\n') + 1;
    for (size_t nl; line < slot_size - trailer && (nl = slot.find('\n', line)) != std::string::npos;
         line = nl + 1) {
      std::string text = slot.substr(line, nl - line);
      size_t eq = text.find('=');
      if (eq == std::string::npos) continue;
      if (text.substr(0, eq) == "run")
        r.runs.push_back(text.substr(eq + 1));
      else
        r.keys[text.substr(0, eq)] = text.substr(eq + 1);
    }
    best = r;
  }
  return best;
}

// The newest slot of a record file's bytes, which must be a whole one of
// version 2, and its slots alone: what the job printed is kept apart.
inline RecordFile whole_record(const std::string& bytes) {
  RecordFile r = newest_record_slot(bytes);
  EXPECT_TRUE(r.whole) << bytes.substr(0, 4096);
  EXPECT_EQ(bytes.size(), 4096u);
  return r;
}

// Where the output of a job's last run is kept, in a records directory:
// a directory that only the scheduler's user may enter.
inline std::string kept_output_path(const std::string& records, const std::string& job) {
  return records + "/kept output/" + job;
}

// The kept output, as the private file `kept` holds it, that the newest
// slot of a record file's bytes names by its length and sum; "" when
// none is named.
inline std::string kept_output_of(const std::string& bytes, const std::string& kept) {
  RecordFile r = newest_record_slot(bytes);
  if (r["output_kept"].empty()) return "";
  EXPECT_EQ(kept.size(), std::stoul(r["output_kept"]));
  const std::string& out = kept;
  uint32_t h = 2166136261u;
  for (char c : out) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  char sum[16];
  snprintf(sum, sizeof sum, "%08x", h);
  EXPECT_EQ(r["output_sum"], sum);
  return out;
}

// A sandbox with an empty records directory "records", which
// run_scheduler() passes to the scheduler as -r; oberlag-status's -r is
// named by each test.
class RecordsSandbox : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(mkdir(records().c_str(), 0755), 0);
    records_ = records();
  }

  std::string records() const { return path("records"); }
  // The record of a job, which must be a whole one of version 2.
  RecordFile record(const std::string& job) { return whole_record(read_file("records/" + job)); }
  std::string kept_output(const std::string& job) {
    return kept_output_of(read_file("records/" + job), read_file("records/kept output/" + job));
  }
};

}  // namespace oberlag_test
