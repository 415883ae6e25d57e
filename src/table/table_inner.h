// What the reader's files use of each other, and no other module: the
// line in hand, the names of the environment, and the parsers of a
// line's fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "table/table.h"

// The line being read, rewound after each.
extern arena line_arena;

// Points every job's stamp_owner at the first job of the list with the
// same identifier (itself for the first); linear in the number of jobs.
void link_same_names();

// The reader's account of the names of the environment (env_names.cc).
// start_env_names takes the environment as it is now, from table_arena;
// name_assignment gives a new assignment its slot and prev_same, and adds
// it to the weight of the environment that a job on a later line is
// given: env_bytes_above bytes (NULs included) in env_count_above
// strings.
void start_env_names();
void name_assignment(env_record* e, size_t name_len);
extern size_t env_bytes_above;
extern size_t env_count_above;
// FNV-1a of len bytes, for the tables of names.
uint64_t hash_bytes(const char* text, size_t len);

// 0 for an identifier that cannot name a timestamp file in the spool
// directory: ".", ".." or one too long for its file system.
int names_spool_file(const char* name);

// A digit string as a value 0..2147483647, or -1 when out of range.
int parse_count(const char* digits);

// The variable that gives the jobs below it a time limit.
constexpr const char* time_limit_variable = "JOB_TIMEOUT";
// A duration as JOB_TIMEOUT takes it: a number with a unit s, m, h or d
// (a plain number is minutes, as delays are), blanks around it allowed;
// empty or 0 is no limit.  Its seconds (0 for none), or -1 when the text
// is no duration.
int64_t parse_duration(const char* text);

// Index of the first pattern of args that matches name, or -1.
int pattern_index(const char* name);
