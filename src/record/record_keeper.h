// What the scheduler's writer of run records shares between its files,
// and no other module: the keeper of an identifier's record during a run,
// the records directory, and the private directory of the kept output
// with the writers' lock.  record.h is what the rest of the program may
// use.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "record/record.h"

struct job_record;

// The record of one identifier during a run.  Its file stays open from
// the first contact to the identifier's end while descriptors are to
// spare; beyond that it is opened for each write, since every running job
// holds descriptors of its own: its output file and its stamp's.
struct record_keeper {
  run_record now;     // what the next write puts in the file
  run_record before;  // what the file said when the run came to it
  uint64_t seq;       // of the newest slot in the file
  int next_slot;
  dev_t dev;  // the file made or kept at the first contact
  ino_t ino;
  int held_fd;      // open for the writes to come, or -1
  int fresh;        // the file was empty: the first write makes it whole
  int broken;       // it could not be written: no more tries in this run
  int read_locked;  // the writers' lock under which the file was read is held
  int contacted;    // the file was opened and read in this run
  int unsaved;      // selected, and that not yet written
  int64_t planned;  // the earliest planned start of its selected lines
  int lines;        // selected lines of the identifier not yet done with
  int started;
  int done;        // the identifier's run is in the history
  int has_result;  // run holds the end of at least one line
  run_entry run;   // the identifier's run: the worst result of its lines
  char reason[reason_size];
  int mails_pending, mails_sent, mails_failed;
  int64_t kept;             // the output kept in this run, in kept_fd
  uint32_t kept_sum;        // its sum
  int kept_lines;           // lines whose output was looked at in this run
  int kept_lost;            // a copy failed: nothing is kept of this run
  int kept_fd;              // this run's copy, not yet in place; -1 none
  int kept_placed;          // the run's end has put its copy in place, or not
  int legacy_tail;          // the file holds an earlier release's copy after its slots
  int owns_run;             // the state and the run's times are this run's to say
  int stamp_news;           // now.stamp was read from the timestamp since the last write
  int run_written;          // the identifier's run is in the file's history
  const job_record* owner;  // the first line of the identifier
  record_keeper* next;
};

// The records directory, once trusted; -1 while recording is off.
extern int record_dir_fd;
// The scheduler's user, the one owner of what it writes there.
extern uid_t scheduler_uid;

// The first failure of a run is said, with the directory's name, and the
// rest pass in silence.
void record_failure();

// The keeper of the job's identifier, made and filled from the file at
// the first contact of the run; null while recording is off or after the
// file could not be had.  A caller that writes at once asks for the lock
// (for_write), and its read at a first contact is then the write's read.
record_keeper* keeper_of(job_record* job, int for_write = 0);

// Whether two runs of a history are the same one (their mail aside).
int same_run(const run_entry& a, const run_entry& b);

// The store (record_store.cc).  The first contact: the job's record file,
// made if missing, and what it says into k; its descriptor, or -1 after
// the failure was reported.  With lock, the file is read under the
// writers' lock, which stays for the write that follows.
int read_first(const char* name, record_keeper* k, int lock);
// Keeps the file of the first contact open for the writes to come while
// descriptors are to spare, else closes it (and lets the lock go): 0, or
// -1 when that close failed.
int hold_open(const job_record* owner, record_keeper* k);
// The one write of a record (below); a failure is reported once, and the
// keeper writes no more.
void write_record(const job_record* owner, record_keeper* k);

// The story (record_story.cc): what this run has to say, over the newer
// record `newer` that another writer wrote since this run last did.
void merge_newer(record_keeper* k, const run_record& newer);

// The kept output (record_kept.cc).  Beside the records, in their
// directory, a directory that only the scheduler's user may enter
// (kept_dir_name, mode 0700) holds each identifier's kept output under
// its name (mode 0600), and the writers' lock: a record is world-readable,
// what a job printed is not, and nobody else may hold up a writer.  Both
// names have a blank, which no identifier has.
constexpr const char* kept_dir_name = kept_output_dir;
constexpr const char* writers_lock_name = "writers lock";

// Opens, making it if missing, the private directory and its lock file,
// once the records directory is trusted.  A failure is reported: nothing
// is kept then, and the writes go without the lock.
void open_kept_dir();

// The lock file, once open.
extern int writers_lock_fd;

// The writers' lock of the identifier `name`: one byte of the lock file,
// so that writers of different identifiers pass each other.  0 when it is
// taken, -1 when it is not (the write goes on without it); a holder is a
// writer of ours, for a moment, and is waited for a second at most.
int lock_writers(const char* name);
void unlock_writers(const char* name);

// Under the writers' lock, before the slot that ends the identifier's run
// is written: puts this run's copy in place of the last one when the run
// is the newest of the record (else drops it), or removes the last one
// when the run kept nothing; the slot then names what is in place.
void place_kept_output(const job_record* owner, record_keeper* k);

// Under the writers' lock, at the first write of a record that an earlier
// release wrote with its output after the slots (fd the record file): the
// output goes to the private file, and the record file is cut to its
// slots.  Nothing of it stays readable by all.
int move_legacy_tail(const job_record* owner, int fd, record_keeper* k);
