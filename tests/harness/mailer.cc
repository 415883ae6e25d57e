// The recording mailer: installed as /usr/sbin/sendmail inside a test's
// mount namespace.  Each call stores what the program under test handed
// it in a fresh numbered record under /usr/sbin/sendmail.d/, then
// behaves as the control file there says: "exit delay_ms signal".
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process_state.h"

namespace {

constexpr const char* record_base = "/usr/sbin/sendmail.d";

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "test mailer: %s: %s\n", what, strerror(errno));
  exit(75);
}

void put(const std::string& path, const std::string& content) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) die(path.c_str());
  if (fwrite(content.data(), 1, content.size(), f) != content.size()) die(path.c_str());
  if (fclose(f) != 0) die(path.c_str());
}

// Taken before this program opens anything of its own.
std::string open_descriptor_list() {
  bool ok;
  std::vector<int> fds = oberlag_test::open_descriptors(&ok);
  if (!ok) die("/proc/self/fd");
  std::string list;
  for (int fd : fds) list += std::to_string(fd) + " ";
  return list;
}

std::string status_field(const std::string& name) {
  return oberlag_test::proc_status_field(name, "");
}

}  // namespace

int main(int argc, char** argv) {
  std::string fds = open_descriptor_list();
  std::string blocked = status_field("SigBlk");
  std::string ignored = status_field("SigIgn");
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) die("getrlimit");
  std::string mask = status_field("Umask");

  std::string args;
  for (int i = 0; i < argc; i++) {
    args += argv[i];
    args.push_back('\0');
  }
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) die("getcwd");
  std::string input;
  char buf[8192];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("read stdin");
    if (n == 0) break;
    input.append(buf, static_cast<size_t>(n));
  }

  // mkdir is atomic, so concurrent calls never share a number.
  std::string rec;
  for (int n = 1;; n++) {
    rec = std::string(record_base) + "/" + std::to_string(n);
    if (mkdir(rec.c_str(), 0755) == 0) break;
    if (errno != EEXIST) die(rec.c_str());
  }
  put(rec + "/argv", args);
  put(rec + "/input", input);
  put(rec + "/cwd", cwd);
  put(rec + "/umask", mask);
  put(rec + "/blocked", blocked);
  put(rec + "/ignored", ignored);
  put(rec + "/nofile", std::to_string(files.rlim_cur));
  put(rec + "/fds", fds);
  put(rec + "/done", "");

  int status = 0, delay_ms = 0, sig = 0;
  std::ifstream control(std::string(record_base) + "/control");
  control >> status >> delay_ms >> sig;
  if (delay_ms > 0) usleep(static_cast<useconds_t>(delay_ms) * 1000);
  if (sig != 0) {
    // The caller may have left the signal blocked or ignored.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    kill(getpid(), sig);
  }
  return status;
}
