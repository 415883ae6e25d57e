// The least a table reader must do: read the file line by line and try
// the four patterns of the table grammar, compiled once, in order, with
// as many match slots as the reader asks for.  The benchmark compares
// "oberlag -T" against this.
#include <regex.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct kind {
  const char* source;
  size_t slots;
  regex_t re;
};

kind kinds[] = {
    {"^[ \t]*($|#)", 1, {}},
    {"^[ \t]*([^ \t=]+)[ \t]*=(.*)$", 3, {}},
    {"^[ \t]*([[:digit:]]+)[ \t]+([[:digit:]]+)[ \t]+([^ \t/]+)[ \t]+([^ \t].*)$", 5, {}},
    {"^[ \t]*(@[^ \t]+)[ \t]+([[:digit:]]+)[ \t]+([^ \t/]+)[ \t]+([^ \t].*)$", 5, {}},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s table\n", argv[0]);
    return 2;
  }
  for (kind& k : kinds) {
    if (regcomp(&k.re, k.source, REG_EXTENDED) != 0) {
      fprintf(stderr, "regcomp failed\n");
      return 1;
    }
  }
  FILE* f = fopen(argv[1], "r");
  if (f == nullptr) {
    perror(argv[1]);
    return 1;
  }
  long counts[5] = {};
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  regmatch_t slots[5];
  while ((len = getline(&line, &cap, f)) != -1) {
    if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
    int which = 4;
    for (int i = 0; i < 4; i++) {
      if (regexec(&kinds[i].re, line, kinds[i].slots, slots, 0) == 0) {
        which = i;
        break;
      }
    }
    counts[which]++;
  }
  if (ferror(f) || fclose(f) != 0) {
    perror(argv[1]);
    return 1;
  }
  free(line);
  printf("%ld %ld %ld %ld %ld\n", counts[0], counts[1], counts[2], counts[3], counts[4]);
  return counts[4] != 0 ? 1 : 0;
}
