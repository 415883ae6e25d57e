// Descriptor helpers for every module: a close whose failure has
// nothing to report and leaves errno alone, a copy of a descriptor onto
// a given number that says when it did not land there, an open that
// leaves the access time alone where it may, the current directory held
// open, and the reserve of
// descriptors that a job's end may need when every other is taken.
#pragma once

#include <sys/types.h>

// Closes fd when it is one (>= 0), for a descriptor whose close loses
// nothing of ours (read-only, or a copy): errno stays as it was on
// entry.  Returns -1, so that `fd = close_keeping_errno(fd);` also marks
// the variable closed.
int close_keeping_errno(int fd);

// Makes target a copy of fd: dup2, or dup3 with flags (O_CLOEXEC) when
// flags is not 0, which unlike dup2 fails when fd is target.  0, or -1
// with errno; EBADF when the copy stands on any other number.
int dup_onto(int fd, int target, int flags);

// openat with O_NOATIME, and again without it when that is refused
// (EPERM: the file is another user's, or a file system gives its files
// an owner of its own).  A read just after a write of the file would
// otherwise change its inode again under relatime.
int open_without_atime(int dir_fd, const char* path, int flags, mode_t mode);

// The current directory as a descriptor, close-on-exec, that its files
// are opened through: one that may be entered but not read is held
// without the right to read it (O_PATH; it cannot be synced then).  -1
// with errno.
int open_current_dir();

// Whether an open failed for want of a descriptor (EMFILE, ENFILE).
int out_of_descriptors(int err);

// The reserve: a few descriptors held (copies of standard input) for the
// opens that must not fail for want of one while jobs hold the rest, as
// the writes at a job's end.  keep_reserve takes it back up to its size
// as far as it can (call it after each such open has closed again);
// open_reserved is open_without_atime that, when no descriptor is free,
// gives up one of the reserve and tries once more.
constexpr int reserve_size = 2;
void keep_reserve();
int open_reserved(int dir_fd, const char* path, int flags, mode_t mode);

// How many descriptors this process has open, as /proc lists them; -1
// when that cannot be told.
int open_descriptor_count();
// How many more it may open under its soft limit; -1 when not known
// (no limit, or no count).
long free_descriptors();
