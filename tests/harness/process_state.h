// What a process was given, read from /proc/self: for the small programs
// that the black-box tests run as jobs and as the mailer.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace oberlag_test {

// The value of a "Name:" line of /proc/self/status, or `missing`.
inline std::string proc_status_field(const std::string& name, const std::string& missing) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      size_t v = line.find_first_not_of(" \t", name.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
  return missing;
}

// The open descriptors, in order, without the one that reads the list.
// Call it before the program opens anything of its own.  Where
// /proc/self/fd cannot be read, every number below the hard limit of open
// files is asked instead; ok is set to false when neither works.
inline std::vector<int> open_descriptors(bool* ok) {
  std::vector<int> fds;
  DIR* d = opendir("/proc/self/fd");
  *ok = d != nullptr;
  if (d == nullptr) {
    rlimit files{};
    *ok = getrlimit(RLIMIT_NOFILE, &files) == 0;
    for (rlim_t fd = 0; *ok && fd < files.rlim_max && fd < (1u << 24); fd++)
      if (fcntl(static_cast<int>(fd), F_GETFD) != -1) fds.push_back(static_cast<int>(fd));
    return fds;
  }
  int own = dirfd(d);
  while (dirent* de = readdir(d)) {
    if (de->d_name[0] == '.') continue;
    int fd = atoi(de->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace oberlag_test
