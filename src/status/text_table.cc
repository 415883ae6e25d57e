// The table writer of the text report and --history: columns as wide as
// their widest cell on a terminal, two spaces apart.
#include <cstdio>
#include <cstring>

#include "status/printers.h"

void start_text_table(text_table* t, int ncolumns, const char* const* headings) {
  t->ncolumns = ncolumns;
  for (int i = 0; i < ncolumns; i++) {
    t->widths[i] = static_cast<int>(strlen(headings[i]));
    t->shown[i] = 1;
  }
}

void fit_text_line(text_table* t, const char* const* cells) {
  for (int i = 0; i < t->ncolumns; i++) {
    int w = display_width(cells[i]);
    if (w > t->widths[i]) t->widths[i] = w;
  }
}

void put_text_line(const text_table* t, const char* const* cells, const char* const* colours) {
  for (int i = 0; i < t->ncolumns; i++) {
    if (!t->shown[i]) continue;
    int last = i == t->ncolumns - 1;
    int pad = last ? 0 : t->widths[i] - display_width(cells[i]) + 2;
    if (colours != nullptr && colours[i] != nullptr)
      printf("%s%s%s", colours[i], cells[i], colour_off);
    else
      fputs(cells[i], stdout);
    printf("%*s", pad, "");
  }
  putchar('\n');
}
