// Arenas: memory that lives until exit, handed out in blocks from large
// chunks.  Every record of the program is allocated here.
#pragma once

#include <cstddef>

// An arena hands out blocks from chunks taken from alloc_or_die; blocks
// are never freed one by one.  rewind_arena empties it for reuse.  An
// arena of zero bytes (a global) is ready for use, as after init_arena.
struct arena_chunk;
struct arena {
  arena_chunk* chunks;
  char* next;
  char* end;
};

void init_arena(arena* a);
// A block of size bytes, aligned for any type; "Memory exhausted" ends
// the process when no chunk can be had.
void* arena_alloc(arena* a, size_t size);
// A NUL-terminated copy of the first len bytes of text.
char* arena_strdup(arena* a, const char* text, size_t len);
// Forgets every block; the oldest chunk is kept for reuse.
void rewind_arena(arena* a);

// A growing text in an arena, for a line of any length.
struct arena_text {
  arena* owner;
  char* text;
  size_t len;
  size_t cap;
};
void text_start(arena_text* t, arena* a);
void text_append(arena_text* t, char c);
