// Run as a job's command: writes to its standard output what the job was
// given by the scheduler (working directory, standard input, umask,
// blocked and ignored signals, open descriptors, the soft limit of open
// files), one "name=value" line each, then
// creates the file named by its argument, if any.  The shell must exec
// it: dash clears the signal mask of the commands it forks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "process_state.h"

namespace {

std::string status_field(const std::string& name) {
  return oberlag_test::proc_status_field(name, "?");
}

std::string open_descriptor_list() {
  bool ok;
  std::vector<int> fds = oberlag_test::open_descriptors(&ok);
  if (!ok) return "?";
  std::string list;
  for (int fd : fds) list += (list.empty() ? "" : " ") + std::to_string(fd);
  return list;
}

std::string stdin_kind() {
  struct stat in, null;
  if (fstat(0, &in) != 0) return "closed";
  if (stat("/dev/null", &null) != 0) return "?";
  if (S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev) return "/dev/null";
  return "other";
}

}  // namespace

int main(int argc, char** argv) {
  std::string fds = open_descriptor_list();
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  char buf[256];
  ssize_t got = read(0, buf, sizeof buf);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 1;
  printf("cwd=%s\nstdin=%s\nstdin_bytes=%zd\numask=%s\nsigblk=%s\nsigign=%s\nfds=%s\nnofile=%llu\n",
         cwd, stdin_kind().c_str(), got, status_field("Umask").c_str(),
         status_field("SigBlk").c_str(), status_field("SigIgn").c_str(), fds.c_str(),
         static_cast<unsigned long long>(files.rlim_cur));
  if (fflush(stdout) != 0) return 1;
  if (argc > 1) {
    int fd = open(argv[1], O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || close(fd) != 0) return 1;
  }
  return 0;
}
