// A record's text, for the record module alone (and its tests): the
// layout of the file, the slots' writer and parser, and their sum.
// record.h says what the file holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/record.h"

constexpr int record_version = 2;
constexpr int record_file_size = 4096;
constexpr int record_slot_size = record_file_size / 2;
// The last line of a slot, "end seq=N sum=X", padded with blanks.
constexpr int record_trailer_size = 48;

// The sum of a slot: the FNV-1a hash (32 bits) of the bytes before its
// last line.
uint32_t record_sum(const char* bytes, size_t len);
// The same hash of bytes that follow those that gave sum.
uint32_t record_sum_more(uint32_t sum, const char* bytes, size_t len);

// The kept output: where it starts, how much of a line's output is kept
// whole, the parts kept of more, and the most that an identifier keeps
// (its lines' copies end there).
constexpr int64_t kept_output_at = record_file_size;
constexpr int64_t kept_whole_limit = int64_t{64} * 1024;
constexpr int64_t kept_head_size = int64_t{16} * 1024;
constexpr int64_t kept_tail_size = int64_t{48} * 1024;
constexpr int64_t kept_total_limit = int64_t{1024} * 1024;

// The newest valid slot of a version-2 file's bytes (len of them), into
// *out with its sequence number and index: 0, or -1 when neither slot is
// whole.
int parse_record_slots(const char* bytes, int len, run_record* out, uint64_t* seq, int* slot);

// Reads a version-1 record's text; 0, or -1 when it is none.
int parse_record_v1(const char* text, run_record* out);

// The sequence number that a slot's first line names: 1 with *seq, or 0
// when the line names none (and the slot is no whole one).
int slot_head_seq(const char* slot, uint64_t* seq);

// The slot of a record, exactly record_slot_size bytes, with sequence
// number seq; 0, or -1 when the record does not fit (not with ours).
int format_record_slot(const run_record* r, uint64_t seq, char* slot);
