// The descriptor helpers on real descriptors: what they close and copy,
// and the errno they leave.
#include "fd/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

int open_null() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_NE(fd, -1);
  return fd;
}

int is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Each case must find the descriptor gone, -1 returned and errno as it was set before the call.
TEST(CloseKeepingErrno, ClosesAndKeepsErrnoWhateverTheDescriptor) {
  // The number is closed before the cases open theirs, and open() takes the lowest free one, so
  // the first two cases can share it. The closed case must therefore come after the one that
  // closes it.
  int closed = open_null();
  ASSERT_EQ(close(closed), 0);
  struct Case {
    const char* what;
    int fd;
  } cases[] = {{"an open descriptor", open_null()}, {"a closed one", closed}, {"none", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A value that neither a good close nor one failing with EBADF leaves, so an overwritten errno
    // shows.
    errno = ENOSPC;
    int fd = close_keeping_errno(c.fd);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENOSPC);
    if (c.fd >= 0) {
      EXPECT_FALSE(is_open(c.fd));
    }
  }
}

TEST(DupOnto, CopiesOntoTheNumberWithItsFlags) {
  int fd = open_null();
  constexpr int target = 200;
  struct Case {
    int flags;
    int cloexec;
  } cases[] = {{0, 0}, {O_CLOEXEC, FD_CLOEXEC}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    ASSERT_EQ(dup_onto(fd, target, c.flags), 0);
    struct stat a;
    struct stat b;
    ASSERT_EQ(fstat(fd, &a), 0);
    ASSERT_EQ(fstat(target, &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(fcntl(target, F_GETFD) & FD_CLOEXEC, c.cloexec);
    ASSERT_EQ(close(target), 0);
  }
  // dup2 onto itself keeps the descriptor; dup3 refuses.
  EXPECT_EQ(dup_onto(fd, fd, 0), 0);
  EXPECT_EQ(dup_onto(fd, fd, O_CLOEXEC), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(close(fd), 0);
  // The source is closed by now, and the failed call must leave nothing open at the target number.
  EXPECT_EQ(dup_onto(fd, target, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(is_open(target));
}

}  // namespace
