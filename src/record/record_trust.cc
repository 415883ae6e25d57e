// The rule by which both programs tell a records directory, and a record
// in it, that only its owner could have written.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "record/record.h"

namespace {

// Whether nobody but `owner` belongs to the group: a member by name, or a
// user whose primary group it is.  A group that the database does not
// know may hold anybody.
int owners_alone(gid_t gid, uid_t owner) {
  char owner_name[256] = "";
  const passwd* pw = getpwuid(owner);
  if (pw != nullptr) snprintf(owner_name, sizeof owner_name, "%s", pw->pw_name);
  const group* gr = getgrgid(gid);
  if (gr == nullptr) return 0;
  for (char** member = gr->gr_mem; *member != nullptr; member++)
    if (owner_name[0] == '\0' || strcmp(*member, owner_name) != 0) return 0;
  int alone = 1;
  setpwent();
  while (alone && (pw = getpwent()) != nullptr) alone = pw->pw_gid != gid || pw->pw_uid == owner;
  endpwent();
  return alone;
}

// The databases are asked once for each owner and group: the reader
// judges every record of one directory.
int group_is_owners(gid_t gid, uid_t owner) {
  static int known = 0;
  static gid_t known_gid;
  static uid_t known_owner;
  static int answer;
  if (!known || known_gid != gid || known_owner != owner) {
    answer = owners_alone(gid, owner);
    known = 1;
    known_gid = gid;
    known_owner = owner;
  }
  return answer;
}

// Why another user than st's owner may write it, or null.
const char* others_may_write(const struct stat& st) {
  if (st.st_mode & S_IWOTH) return "others may write to it";
  if ((st.st_mode & S_IWGRP) && !group_is_owners(st.st_gid, st.st_uid))
    return "members of its group may write to it";
  return nullptr;
}

}  // namespace

const char* record_distrust(const struct stat& dir, const struct stat* file) {
  if (file == nullptr) return others_may_write(dir);
  if (file->st_uid != dir.st_uid && file->st_uid != 0) return "owned by another user";
  return others_may_write(*file);
}

const char* why_not_opened(int dir_fd, const char* path, int err) {
  // O_NOFOLLOW with O_DIRECTORY fails on a link with ENOTDIR: say what
  // it is.
  struct stat st;
  if ((err == ENOTDIR || err == ELOOP) && fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return "a symbolic link";
  return strerror(err);
}
