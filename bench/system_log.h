// A system logger for the run benchmark, as a real machine has one: in a
// private mount namespace of the benchmark, /dev is a tmpfs with the few
// nodes the programs need and a datagram socket at /dev/log that a thread
// reads and drops.  With a logger listening, glibc keeps one connection
// for all of a process's messages; without one it tries to connect anew
// for every message.  Nothing outside the namespace changes.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "bench_util.h"

namespace bench {

// Returns "" once a logger listens, or why there is none (not root, no
// namespace).  real_dev is an empty directory that holds a view of the
// real /dev for a moment, and is empty again on return.
inline std::string start_system_log(const std::string& real_dev) {
  if (geteuid() != 0) return "not root";
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("/dev", real_dev.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0)
    die("a private /dev");
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    std::string target = std::string("/dev/") + node;
    write_file(target, "", 0666);
    if (mount((real_dev + "/" + node).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      die("bind " + target);
  }
  // The real /dev must not stay reachable from the scratch tree, which is
  // removed at the end.
  if (umount2(real_dev.c_str(), MNT_DETACH) != 0) die("umount " + real_dev);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/dev/log");
  if (fd == -1 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod("/dev/log", 0666) != 0)
    die("/dev/log");
  std::thread([fd] {
    char buf[4096];
    for (;;)
      if (recv(fd, buf, sizeof buf, 0) == -1 && errno != EINTR) return;
  }).detach();
  return "";
}

}  // namespace bench
