/*
 * Runs the scheduler and its status program as real processes in a private mount namespace and
 * collects what they leave behind: exit status, peak memory, output, system-log datagrams and
 * recorded mail. SetUp covers /dev and /usr/sbin with private versions; TearDown kills what still
 * runs, returns to the old namespace and only then deletes the scratch directory. spawn forks a
 * program and notes its output paths by pid, and finish waits until no child is left before it
 * joins those paths with the status and peak stored at reaping. Waiting also drains the log socket
 * into one list that the log methods read.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace oberlag_test {

namespace {

// Each node is bound from the real /dev onto an empty file of the same name in the private tmpfs.
constexpr const char* dev_nodes[] = {"null", "zero", "full", "random", "urandom", "tty"};
constexpr const char* dev_links[][2] = {{"fd", "/proc/self/fd"},
                                        {"stdin", "/proc/self/fd/0"},
                                        {"stdout", "/proc/self/fd/1"},
                                        {"stderr", "/proc/self/fd/2"}};

// Reads errno at the moment of the call, so nothing that may change errno should come between the
// failure and this.
std::string errno_text(const std::string& what) { return what + ": " + strerror(errno); }

// A file that cannot be opened gives an empty string, the same as an empty file; callers that must
// tell the two apart need another check.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file and reports success only if every byte was written, the mode was set and close
// succeeded. Empty content skips the loop and leaves an empty file.
bool spit(const std::string& p, std::string_view content, mode_t mode) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    // A signal before any byte was written is no failure; the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // open applies the mode only to a file it creates, and narrows it by the umask; fchmod gives the
  // exact mode in both cases.
  if (fchmod(fd, mode) != 0) {
    close(fd);
    return false;
  }
  return close(fd) == 0;
}

// Parses glibc's datagram "<PRI>Mmm dd hh:mm:ss ident[pid]: text".
bool parse_syslog(const std::string& s, LogEntry* e) {
  if (s.size() < 3 || s[0] != '<') return false;
  size_t gt = s.find('>');
  if (gt == std::string::npos) return false;
  // One number carries both parts: 78 is 9 * 8 + 6, so the masks give facility 72 (LOG_CRON) and
  // severity 6 (LOG_INFO).
  int pri = atoi(s.substr(1, gt - 1).c_str());
  e->facility = pri & LOG_FACMASK;
  e->severity = pri & LOG_PRIMASK;
  size_t head = gt + 1 + 16;  // the timestamp and its space
  if (head > s.size()) return false;
  // The first ": " after the timestamp ends the tag, so a text that has ": " in it stays whole.
  // Without one, the whole rest is the tag and the text is empty.
  size_t colon = s.find(": ", head);
  std::string tag = s.substr(head, colon == std::string::npos ? std::string::npos : colon - head);
  e->pid = 0;
  // The pid is taken only from a tag that ends in ']': "oberlag[123]" has its bracket at 7 and a
  // length of 12, so the 3 characters from 8 on are the pid and the ident shrinks to "oberlag".
  // Any other tag is kept whole with pid 0.
  size_t lb = tag.rfind('[');
  if (!tag.empty() && tag.back() == ']' && lb != std::string::npos) {
    e->pid = atoi(tag.substr(lb + 1, tag.size() - lb - 2).c_str());
    tag.resize(lb);
  }
  e->ident = tag;
  e->text = colon == std::string::npos ? std::string() : s.substr(colon + 2);
  while (!e->text.empty() && e->text.back() == '\n') e->text.pop_back();
  return true;
}

// Callback for nftw with FTW_DEPTH, which reports a directory as FTW_DP after its contents, when
// rmdir can work. Returning 0 keeps the walk going even if one entry could not be removed.
int remove_entry(const char* p, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP)
    rmdir(p);
  else
    unlink(p);
  return 0;
}

// Takes the first match, since the directory under /usr/lib differs by architecture. An empty
// result means the library is not installed; spawn turns that into a test failure.
std::string faketime_library() {
  glob_t g{};
  std::string found;
  if (glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    found = g.gl_pathv[0];
  globfree(&g);
  return found;
}

// Follows the shell's convention, so a process ended by SIGKILL (9) reads as 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// An entry without '=' is its own name, because find then gives npos and substr takes the whole
// string.
std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// A non-empty OBERLAG_TEST_BINARY in the environment of the test wins over the path built in.
std::string oberlag_binary() {
  const char* other = getenv("OBERLAG_TEST_BINARY");
  return other != nullptr && *other != '\0' ? other : OBERLAG_BINARY;
}

std::string status_binary() { return OBERLAG_STATUS_BINARY; }

// Refusals that depend on the machine, such as a missing privilege or a forbidden mount, skip the
// test; most other errors fail it. Either way SetUp may stop half-way, and TearDown still runs, so
// it checks which members were set.
void Sandbox::SetUp() {
  if (geteuid() != 0)
    GTEST_SKIP() << "black-box tests need root: they run in a private mount namespace";
  char tmpl[] = "/tmp/oberlag-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr) << errno_text("mkdtemp");
  dir_ = tmpl;
  // mkdtemp creates the directory with mode 0700; a program run as another user could not reach
  // the table or the spool below it.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0) << errno_text("chmod " + dir_);
  for (const char* sub :
       {"spool", "tmp", ".harness", ".harness/dev", ".harness/realsbin", ".harness/sbin"})
    ASSERT_EQ(mkdir(path(sub).c_str(), 0755), 0) << errno_text("mkdir " + path(sub));
  // The umask would strip bits from a mode given to mkdir, so the world-writable sticky mode is
  // set separately. spawn points TMPDIR here.
  ASSERT_EQ(chmod(path("tmp").c_str(), 01777), 0);
  // The table exists from the start, so a test may open it for writing without O_CREAT.
  write_table("");
  sbin_ = path(".harness/sbin");

  // Orphans of the program (the detached scheduling process above all)
  // must come back to the test, not to init, so that run() can wait for
  // them and nothing outlives the test.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << errno_text("PR_SET_CHILD_SUBREAPER");

  // Must be opened before unshare: afterwards /proc/self/ns/mnt names the new namespace and there
  // would be no way back for TearDown.
  old_ns_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (old_ns_ < 0) GTEST_SKIP() << errno_text("open /proc/self/ns/mnt");
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << errno_text("unshare(CLONE_NEWNS)");
  // A new namespace keeps the propagation type of its mounts. Where / is shared, the mounts below
  // would otherwise spread to the host's own /dev and /usr/sbin.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << errno_text("making / private");

  // /dev: the real one stays reachable under .harness/dev so that single
  // nodes can be bound back into the private tmpfs.
  std::string realdev = path(".harness/dev");
  if (mount("/dev", realdev.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << errno_text("bind /dev");
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0)
    GTEST_SKIP() << errno_text("tmpfs on /dev");
  for (const char* node : dev_nodes) {
    std::string target = std::string("/dev/") + node;
    // A bind mount of a node needs an existing file as its target, so an empty one is made first.
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << errno_text("create " + target);
    ASSERT_EQ(close(fd), 0);
    if (mount((realdev + "/" + node).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << errno_text("bind " + target);
  }
  for (const auto& l : dev_links) {
    std::string link = std::string("/dev/") + l[0];
    ASSERT_EQ(symlink(l[1], link.c_str()), 0) << errno_text("symlink " + link);
  }

  // Has to follow the tmpfs mount, so that the name /dev/log is free and belongs to this test
  // alone. Programs that call syslog() in this namespace then send their datagrams here.
  log_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(log_fd_, 0) << errno_text("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/dev/log");
  ASSERT_EQ(bind(log_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << errno_text("bind /dev/log");
  // Sending to a socket file needs write permission on it, also for a run as another user.
  ASSERT_EQ(chmod("/dev/log", 0666), 0);
  // Asks for 4 MiB. The kernel may grant less without an error, so the queue can still fill up and
  // has to be drained while programs run.
  int rcvbuf = 4 << 20;
  setsockopt(log_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

  // /usr/sbin: links to the real entries (through a second bind of the
  // real directory, so the links do not point into the overlay itself)
  // plus the recording mailer.
  std::string realsbin = path(".harness/realsbin");
  if (mount("/usr/sbin", realsbin.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << errno_text("bind /usr/sbin");
  DIR* d = opendir(realsbin.c_str());
  ASSERT_NE(d, nullptr) << errno_text("opendir " + realsbin);
  while (dirent* de = readdir(d)) {
    std::string name = de->d_name;
    // The real sendmail is left out because set_mailer puts its own link under that name.
    if (name == "." || name == ".." || name == "sendmail") continue;
    ASSERT_EQ(symlink((realsbin + "/" + name).c_str(), (sbin_ + "/" + name).c_str()), 0)
        << errno_text("symlink " + name);
  }
  closedir(d);
  // Open to every user (the umask would narrow mkdir's mode), so that a
  // run as another user than root is recorded too.
  ASSERT_EQ(mkdir((sbin_ + "/sendmail.d").c_str(), 0777), 0);
  ASSERT_EQ(chmod((sbin_ + "/sendmail.d").c_str(), 0777), 0) << errno_text("chmod sendmail.d");
  // Needs sendmail.d to exist already, since the control file is written into it.
  set_mailer(0);
  // The bind shows the same directory, not a copy: later changes made through sbin_, such as a new
  // or removed mailer, are seen at /usr/sbin at once.
  if (mount(sbin_.c_str(), "/usr/sbin", nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << errno_text("bind over /usr/sbin");
}

// The order matters: processes go first, so that none still writes into the scratch directory or
// logs to the socket, then the namespace is left, then the files are removed.
void Sandbox::TearDown() {
  kill_descendants();
  // If something outlives the first sweep and ten seconds of waiting, a second sweep follows.
  if (!wait_all(10)) kill_descendants();
  if (log_fd_ >= 0) close(log_fd_);
  log_fd_ = -1;
  if (old_ns_ >= 0) {
    // Back in the original namespace the scratch directory holds no
    // mounts, so removing it cannot reach the real /dev or /usr/sbin.
    if (setns(old_ns_, CLONE_NEWNS) != 0) ADD_FAILURE() << errno_text("setns back");
    close(old_ns_);
    old_ns_ = -1;
  }
  // FTW_MOUNT: never cross into another file system, whatever happened.
  if (!dir_.empty()) nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

const std::string& Sandbox::dir() const { return dir_; }

// An empty name stands for the scratch directory itself, without a trailing slash.
std::string Sandbox::path(const std::string& rel) const {
  return rel.empty() ? dir_ : dir_ + "/" + rel;
}
std::string Sandbox::table() const { return path("oberlagtab"); }
std::string Sandbox::spool() const { return path("spool"); }

// Creates the missing parent directories one slash at a time: "a/b/c" makes "a", then "a/b". One
// that exists already is accepted. A failed ASSERT leaves only this function, so the calling test
// goes on unless it checks for the failure.
void Sandbox::write_file(const std::string& rel, std::string_view content, mode_t mode) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
    ASSERT_TRUE(mkdir(path(rel.substr(0, slash)).c_str(), 0755) == 0 || errno == EEXIST)
        << errno_text("mkdir " + path(rel.substr(0, slash)));
  ASSERT_TRUE(spit(path(rel), content, mode)) << errno_text("write " + path(rel));
}

std::string Sandbox::read_file(const std::string& rel) const { return slurp(path(rel)); }

void Sandbox::write_table(std::string_view text) { write_file("oberlagtab", text); }

// Starts a program without waiting and returns its pid, or -1 if fork failed. Pass the pid to
// finish to collect the result. Everything that allocates memory is prepared before the fork, so
// the child mostly makes system calls.
pid_t Sandbox::spawn(const std::vector<std::string>& args, const RunOptions& o) {
  // The running number keeps the output files of several programs apart, even while they run at
  // the same time.
  int n = ++runs_;
  Started s;
  s.out_path = path(".harness/out-" + std::to_string(n));
  s.err_path = path(".harness/err-" + std::to_string(n));
  std::string in_path = "/dev/null";
  // Without input text the program reads /dev/null and meets end of file at once.
  if (!o.stdin_text.empty()) {
    in_path = path(".harness/in-" + std::to_string(n));
    if (!spit(in_path, o.stdin_text, 0644)) ADD_FAILURE() << errno_text("write " + in_path);
  }

  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + dir_,
                                  "TMPDIR=" + dir_ + "/tmp", "TZ=UTC"};
  // Removes names from the base environment only; a variable that is also in o.env is still set
  // below.
  env.erase(std::remove_if(env.begin(), env.end(),
                           [&](const std::string& e) {
                             return std::find(o.unset.begin(), o.unset.end(), env_name(e)) !=
                                    o.unset.end();
                           }),
            env.end());
  std::vector<std::string> extra;
  if (!o.fake_time.empty()) {
    std::string lib = faketime_library();
    if (lib.empty())
      ADD_FAILURE() << "libfaketime.so.1 not found under /usr/lib/*/faketime/ (package faketime)";
    else
      extra.push_back("LD_PRELOAD=" + lib);
    extra.push_back("FAKETIME=@" + o.fake_time);
  }
  // The caller's variables come after those for the fake time, and the loop below lets a later
  // entry replace an earlier one of the same name. An LD_PRELOAD in o.env therefore displaces
  // libfaketime.
  extra.insert(extra.end(), o.env.begin(), o.env.end());
  for (const std::string& e : extra) {
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& have) {
      return env_name(have) == env_name(e);
    });
    if (same != env.end())
      *same = e;
    else
      env.push_back(e);
  }

  std::string cwd = o.cwd.empty() ? dir_ : o.cwd;
  std::string exe = oberlag_binary();
  std::string argv0 = o.argv0.empty() ? exe : o.argv0;
  // argv0 picks the binary only if it has a slash and names something executable. Otherwise the
  // default binary runs and merely sees argv0 as its name.
  if (argv0.find('/') != std::string::npos) {
    // A relative name is resolved against cwd, because the child changes there before it calls
    // execve.
    std::string named = argv0[0] == '/' ? argv0 : cwd + "/" + argv0;
    if (access(named.c_str(), X_OK) == 0) exe = named;
  }
  // These arrays hold pointers into argv0, args and env, so none of those may change from here
  // until execve; growing env, for one, could move its strings.
  std::vector<char*> argv, envp;
  argv.push_back(argv0.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << errno_text("fork");
    return -1;
  }
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(s.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 126 stands for a setup that failed in the child and 127 for a failed execve, so a
    // test can tell them from most results of the program.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
      _exit(126);
    int broken[2];
    // With the read end closed, each write to descriptor 2 raises SIGPIPE or fails with EPIPE. The
    // pipe takes the place of the error file, which then stays empty.
    if (o.stderr_broken && (pipe(broken) != 0 || close(broken[0]) != 0 || dup2(broken[1], 2) < 0))
      _exit(126);
    // Nothing the test process inherited (from ctest, say) reaches the
    // program: it starts with 0, 1 and 2 only, as from a shell.
    if (close_range(3, ~0u, 0) != 0) _exit(126);
    // The signal mask survives execve, so signals blocked in the test process would stay blocked
    // in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Every disposition as from a login shell, whatever the test runner
    // ignores; through the kernel's own call, since glibc refuses to
    // touch the two signals it keeps for its threads (32 and 33), which a
    // runner may have left ignored too.
    struct {
      // The fields follow the order of the kernel's own structure as on x86-64, which differs from
      // glibc's struct sigaction; moving one would pass wrong values to the raw call.
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      unsigned long mask;
    } by_default = {SIG_DFL, 0, nullptr, 0};
    // The kernel accepts the call only with the size of its own mask, 8 bytes for 64 signals.
    for (int sig = 1; sig <= 64; sig++)
      if (sig != SIGKILL && sig != SIGSTOP)
        syscall(SYS_rt_sigaction, sig, &by_default, nullptr, sizeof by_default.mask);
    // Comes after the redirection, so that the message lands in the error file of this run.
    if (chdir(cwd.c_str()) != 0) {
      dprintf(2, "harness: chdir %s: %s\n", cwd.c_str(), strerror(errno));
      _exit(126);
    }
    execve(exe.c_str(), argv.data(), envp.data());
    dprintf(2, "harness: exec %s: %s\n", exe.c_str(), strerror(errno));
    _exit(127);
  }
  started_[pid] = s;
  return pid;
}

RunResult Sandbox::run(const std::vector<std::string>& args, const RunOptions& o) {
  pid_t pid = spawn(args, o);
  if (pid < 0) return {};
  return finish(pid, o.timeout_s);
}

// Waits for every child, not just pid: a detached scheduler is handed to the test as its subreaper
// and must end too. With several programs started, the first finish therefore waits for all of
// them, and later calls find their stored results.
RunResult Sandbox::finish(pid_t pid, int timeout_s) {
  RunResult r;
  // A timeout fails the test but does not end it; after the kill, the output and log gathered so
  // far are still returned.
  if (!wait_all(timeout_s)) {
    ADD_FAILURE() << "processes left after " << timeout_s << " s; killing them";
    kill_descendants();
    wait_all(10);
  }
  // The pid may have been reaped long before, by wait_for_log for example, so its status comes
  // from the map and not from a wait here.
  auto st = statuses_.find(pid);
  if (st != statuses_.end()) r.status = st->second;
  auto rss = maxrss_.find(pid);
  if (rss != maxrss_.end()) r.maxrss_kib = rss->second;
  auto s = started_.find(pid);
  if (s != started_.end()) {
    r.out = slurp(s->second.out_path);
    r.err = slurp(s->second.err_path);
  }
  // wait_all returns as soon as no child is left, without a last look at the socket; this picks up
  // what was sent just before the exit.
  drain_log();
  return r;
}

// Puts the test's own table and spool ahead of the given arguments. The records option goes to the
// scheduler alone, and only if records_ is set.
std::vector<std::string> Sandbox::places(const std::vector<std::string>& args,
                                         bool scheduler) const {
  std::vector<std::string> all = {"-t", table(), "-S", spool()};
  if (scheduler && !records_.empty()) all.insert(all.end(), {"-r", records_});
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

RunResult Sandbox::run_scheduler(const std::vector<std::string>& args, const RunOptions& o) {
  return run(places(args, true), o);
}

pid_t Sandbox::spawn_scheduler(const std::vector<std::string>& args, const RunOptions& o) {
  return spawn(places(args, true), o);
}

RunResult Sandbox::run_status(const std::vector<std::string>& args, const RunOptions& o) {
  // A copy, so that the status program is filled in only where the caller named no argv0.
  RunOptions with = o;
  if (with.argv0.empty()) with.argv0 = status_binary();
  return run(places(args, false), with);
}

// The checks do not stop the test: after a failure the caller gets whatever parse_json left in the
// document.
Json Sandbox::parse_report(const RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  Json doc;
  std::string error;
  EXPECT_TRUE(parse_json(r.out, &doc, &error)) << error << "\n" << r.out;
  return doc;
}

Json Sandbox::status_json(const std::vector<std::string>& args, const RunOptions& o) {
  std::vector<std::string> all = args;
  all.insert(all.begin(), "--json");
  return parse_report(run_status(all, o));
}

// Waits for its own child only, so it can query the status while a scheduler from spawn_scheduler
// is still running; run would wait for that one as well. The result goes straight to the caller
// and not into the maps by pid.
RunResult Sandbox::status_now(const std::vector<std::string>& args, bool as_nobody) {
  std::string n = std::to_string(++direct_runs_);
  std::string out_path = path(".harness/now-out-" + n), err_path = path(".harness/now-err-" + n);
  std::vector<std::string> all;
  // setpriv changes the user and then execs the program in the same process, so pid and exit
  // status are those of the status program. Its full path is needed because execve does not search
  // PATH.
  if (as_nobody) all = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  all.push_back(status_binary());
  for (const std::string& a : places(args, false)) all.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env_path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin", env_tz = "TZ=UTC";
  char* envp[] = {env_path.data(), env_tz.data(), nullptr};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir().c_str()) != 0)
      _exit(126);
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  RunResult r;
  EXPECT_GT(pid, 0);
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, 0), pid);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

Json Sandbox::status_now_json(const std::vector<std::string>& args, bool as_nobody) {
  std::vector<std::string> all = args;
  all.insert(all.begin(), "--json");
  return parse_report(status_now(all, as_nobody));
}

// Returns the path of a script for use as argv0; it has a slash and mode 0755, which is what spawn
// asks of a binary to run. unshare --pid moves only later children into the new namespace, hence
// --fork.
std::string Sandbox::in_new_pid_namespace() {
  write_file("in-new-pid-namespace",
             "#!/bin/sh\nexec unshare --pid --fork " + status_binary() + " \"$@\"\n", 0755);
  return path("in-new-pid-namespace");
}

// Collects children that have already ended, without blocking, and keeps their results for a later
// finish.
void Sandbox::reap_ready() {
  int st;
  pid_t p;
  rusage ru{};
  while ((p = wait4(-1, &st, WNOHANG, &ru)) > 0) {
    statuses_[p] = decode_status(st);
    maxrss_[p] = ru.ru_maxrss;
  }
}

// Until no child is left at all; the system log is read meanwhile, since
// a full socket queue would block the program in syslog().
bool Sandbox::wait_all(int timeout_s) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int st;
    rusage ru{};
    pid_t p = wait4(-1, &st, WNOHANG, &ru);
    if (p > 0) {
      statuses_[p] = decode_status(st);
      maxrss_[p] = ru.ru_maxrss;
      // Goes straight on to the next child, so a batch of ended processes is reaped without
      // pauses.
      continue;
    }
    // Orphans become children of the test, so ECHILD means that the whole tree below it is gone.
    if (p < 0 && errno == ECHILD) return true;
    if (p < 0 && errno != EINTR) return true;
    drain_log();
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Only whole seconds are compared, so the limit is coarse: a start at 5.9 and a look at 15.0
    // count as 10. A timeout of 0 still makes one full pass.
    if (t.tv_sec - start.tv_sec >= timeout_s) return false;
    if (log_fd_ >= 0) {
      // Wakes at once for a log message, and after 10 ms at the latest to look for ended children
      // again.
      pollfd pfd{log_fd_, POLLIN, 0};
      poll(&pfd, 1, 10);
    } else {
      usleep(10000);
    }
  }
}

// Every process below the test, found through the PPid of /proc entries,
// since a detached one is in a session of its own.
void Sandbox::kill_descendants() {
  // A process may fork between the scan and the kill, so the sweep is repeated up to five times
  // and stops early once nothing is found.
  for (int round = 0; round < 5; round++) {
    std::multimap<pid_t, pid_t> children;
    DIR* d = opendir("/proc");
    if (!d) return;
    while (dirent* de = readdir(d)) {
      pid_t p = atoi(de->d_name);
      // Names that are not numbers turn into 0 and are passed over.
      if (p <= 0) continue;
      std::ifstream in(std::string("/proc/") + de->d_name + "/stat");
      std::string line;
      // A process can vanish between the listing and the open; it is simply left out.
      if (!std::getline(in, line)) continue;
      // The command name stands in parentheses and may itself hold spaces or ')', so the search is
      // for the last one: "42 (a) b) S 7" gives state S and parent 7.
      size_t rp = line.rfind(')');
      if (rp == std::string::npos) continue;
      std::istringstream rest(line.substr(rp + 2));
      char state;
      pid_t ppid;
      if (rest >> state >> ppid) children.emplace(ppid, p);
    }
    closedir(d);
    // Walks down from the test itself, which is the starting point but never enters found, so it
    // does not kill itself.
    std::vector<pid_t> todo = {getpid()}, found;
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      auto range = children.equal_range(p);
      for (auto it = range.first; it != range.second; ++it) {
        found.push_back(it->second);
        todo.push_back(it->second);
      }
    }
    if (found.empty()) return;
    for (pid_t p : found) kill(p, SIGKILL);
    usleep(20000);
    // Killed processes stay in /proc as zombies until they are reaped; without this the next round
    // would find them again.
    reap_ready();
  }
}

// Reads datagrams until the queue is empty and appends them to entries_ in order of arrival. Does
// nothing if the socket was never opened or is closed.
void Sandbox::drain_log() {
  if (log_fd_ < 0) return;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(log_fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    LogEntry e;
    if (parse_syslog(std::string(buf, static_cast<size_t>(n)), &e))
      entries_.push_back(e);
    else
      ADD_FAILURE() << "unparsable system-log datagram: " << std::string(buf, n);
  }
}

std::vector<LogEntry> Sandbox::log() {
  drain_log();
  return entries_;
}

std::vector<std::string> Sandbox::log_texts() {
  std::vector<std::string> texts;
  for (const LogEntry& e : log()) texts.push_back(e.text);
  return texts;
}

// Searches the entries from index from on. Taking log().size() before an action and passing it
// here leaves out older messages with the same text.
bool Sandbox::wait_for_log(std::string_view substring, int timeout_s, size_t from) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // Lives outside the loop, so each entry is searched once however often the loop turns.
  size_t checked = from;
  for (;;) {
    drain_log();
    for (; checked < entries_.size(); checked++)
      if (entries_[checked].text.find(substring) != std::string::npos) return true;
    reap_ready();
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    if (t.tv_sec - start.tv_sec >= timeout_s) return false;
    pollfd pfd{log_fd_, POLLIN, 0};
    poll(&pfd, 1, 50);
  }
}

// Rebuilds the recorded mailer calls from the numbered directories; others, such as the control
// file, are ignored.
std::vector<MailCall> Sandbox::mails() {
  std::string base = sbin_ + "/sendmail.d";
  std::vector<int> numbers;
  if (DIR* d = opendir(base.c_str())) {
    while (dirent* de = readdir(d)) {
      std::string name = de->d_name;
      if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit))
        numbers.push_back(atoi(name.c_str()));
    }
    closedir(d);
  }
  // readdir gives no useful order, and sorting as numbers puts 10 after 9, which sorting names
  // would not.
  std::sort(numbers.begin(), numbers.end());
  std::vector<MailCall> calls;
  for (int n : numbers) {
    std::string rec = base + "/" + std::to_string(n) + "/";
    // A record without its "done" file is skipped, so a test that does not wait for the mailer may
    // see fewer mails.
    if (access((rec + "done").c_str(), F_OK) != 0) continue;
    MailCall m;
    std::string argv = slurp(rec + "argv");
    // Arguments are separated by NUL, and empty ones are kept: "x", NUL, NUL, "y", NUL gives "x",
    // "" and "y". A last piece without a NUL runs to the end.
    for (size_t start = 0; start < argv.size();) {
      size_t nul = argv.find('\0', start);
      if (nul == std::string::npos) nul = argv.size();
      m.argv.push_back(argv.substr(start, nul - start));
      start = nul + 1;
    }
    m.input = slurp(rec + "input");
    m.cwd = slurp(rec + "cwd");
    // The files use different bases: octal here, so "022" is 18, then hexadecimal for the two
    // signal sets and decimal for nofile. A missing file reads as 0.
    m.umask = static_cast<unsigned>(strtoul(slurp(rec + "umask").c_str(), nullptr, 8));
    m.blocked = strtoull(slurp(rec + "blocked").c_str(), nullptr, 16);
    m.ignored = strtoull(slurp(rec + "ignored").c_str(), nullptr, 16);
    m.nofile = strtoull(slurp(rec + "nofile").c_str(), nullptr, 10);
    std::istringstream fds(slurp(rec + "fds"));
    for (int fd; fds >> fd;) m.fds.push_back(fd);
    calls.push_back(m);
  }
  return calls;
}

// May be called again during a test to change how the next mails behave, and also brings the
// mailer back after remove_mailer.
void Sandbox::set_mailer(int exit_status, int delay_ms, int kill_signal) {
  std::string control = std::to_string(exit_status) + " " + std::to_string(delay_ms) + " " +
                        std::to_string(kill_signal) + "\n";
  ASSERT_TRUE(spit(sbin_ + "/sendmail.d/control", control, 0644)) << errno_text("mailer control");
  std::string link = sbin_ + "/sendmail";
  // symlink fails on an existing name, so the old link goes first; on the first call there is
  // none, and the error is ignored.
  unlink(link.c_str());
  ASSERT_EQ(symlink(OBERLAG_TEST_MAILER, link.c_str()), 0) << errno_text("symlink sendmail");
}

// Removes only the link, so mails recorded earlier stay readable. A mailer that is already gone is
// no error.
void Sandbox::remove_mailer() {
  std::string link = sbin_ + "/sendmail";
  ASSERT_TRUE(unlink(link.c_str()) == 0 || errno == ENOENT) << errno_text("unlink sendmail");
}

}  // namespace oberlag_test
