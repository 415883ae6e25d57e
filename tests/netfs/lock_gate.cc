// Preloaded into the program by the race test: holds the first write-lock
// request of the process at a gate, so that another machine can run the
// job and rewrite its stamp between this process's first read of the
// stamp and its lock.  With OBERLAG_LOCK_GATE=DIR it creates DIR/waiting
// before that request and lets it through once DIR/open exists (after
// 60 s at most, so that a test gone wrong cannot hang the run).
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>

namespace {

using fcntl_fn = int (*)(int, int, ...);

int gate_passed = 0;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void wait_at_gate() {
  const char* dir = getenv("OBERLAG_LOCK_GATE");
  if (dir == nullptr || gate_passed) return;
  gate_passed = 1;
  int saved = errno;
  std::string waiting = std::string(dir) + "/waiting";
  std::string open_file = std::string(dir) + "/open";
  int fd = open(waiting.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd != -1) close(fd);
  timespec tick{0, 10 * 1000 * 1000};
  for (int i = 0; i < 6000 && !exists(open_file); i++) nanosleep(&tick, nullptr);
  errno = saved;
}

int pass_on(const char* name, int fd, int cmd, void* arg) {
  auto real = reinterpret_cast<fcntl_fn>(dlsym(RTLD_NEXT, name));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if ((cmd == F_SETLK || cmd == F_OFD_SETLK) && static_cast<flock*>(arg)->l_type == F_WRLCK)
    wait_at_gate();
  return real(fd, cmd, arg);
}

}  // namespace

// Every command the program gives takes at most one pointer or int
// argument, which a pointer-sized read carries in either case.
extern "C" int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return pass_on("fcntl", fd, cmd, arg);
}

extern "C" int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return pass_on("fcntl64", fd, cmd, arg);
}
