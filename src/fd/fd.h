// Descriptor helpers for every module: a close whose failure has
// nothing to report and leaves errno alone, and a copy of a descriptor
// onto a given number that says when it did not land there.
#pragma once

// Closes fd when it is one (>= 0), for a descriptor whose close loses
// nothing of ours (read-only, or a copy): errno stays as it was on
// entry.  Returns -1, so that `fd = close_keeping_errno(fd);` also marks
// the variable closed.
int close_keeping_errno(int fd);

// Makes target a copy of fd: dup2, or dup3 with flags (O_CLOEXEC) when
// flags is not 0, which unlike dup2 fails when fd is target.  0, or -1
// with errno; EBADF when the copy stands on any other number.
int dup_onto(int fd, int target, int flags);
