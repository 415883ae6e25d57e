// Arenas: blocks cut from 64 KiB chunks, a rewind that keeps the first
// chunk, and texts that grow inside an arena.
#include <cstdlib>
#include <cstring>
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#include "arena/arena.h"
#include "log/log.h"

struct arena_chunk {
  arena_chunk* prev;
  size_t size;  // usable bytes after the header
};

namespace {

constexpr size_t chunk_size = size_t{64} * 1024;
constexpr size_t alignment = alignof(std::max_align_t);

size_t round_up(size_t n) { return (n + alignment - 1) & ~(alignment - 1); }

char* chunk_data(arena_chunk* c) {
  return reinterpret_cast<char*>(c) + round_up(sizeof(arena_chunk));
}

void add_chunk(arena* a, size_t at_least) {
  size_t size = at_least > chunk_size ? round_up(at_least) : chunk_size;
  auto* c = static_cast<arena_chunk*>(alloc_or_die(round_up(sizeof(arena_chunk)) + size));
  c->prev = a->chunks;
  c->size = size;
  a->chunks = c;
  a->next = chunk_data(c);
  a->end = a->next + size;
  // Under AddressSanitizer the unused rest of a chunk is off limits, so
  // that running past a block is caught although the chunk is one piece.
  ASAN_POISON_MEMORY_REGION(a->next, size);
}

}  // namespace

void init_arena(arena* a) {
  a->chunks = nullptr;
  a->next = nullptr;
  a->end = nullptr;
}

void* arena_alloc(arena* a, size_t requested) {
  size_t size = round_up(requested == 0 ? 1 : requested);
  if (a->next == nullptr || static_cast<size_t>(a->end - a->next) < size) add_chunk(a, size);
  void* block = a->next;
  ASAN_UNPOISON_MEMORY_REGION(block, requested);
  a->next += size;
  return block;
}

char* arena_strdup(arena* a, const char* text, size_t len) {
  char* copy = static_cast<char*>(arena_alloc(a, len + 1));
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

void rewind_arena(arena* a) {
  if (a->chunks == nullptr) return;
  // Keep the oldest chunk for the next line; a very long line's chunks
  // go back to the allocator so one long line does not pin its memory.
  while (a->chunks->prev != nullptr) {
    arena_chunk* c = a->chunks;
    a->chunks = c->prev;
    free(c);
  }
  a->next = chunk_data(a->chunks);
  a->end = a->next + a->chunks->size;
  ASAN_POISON_MEMORY_REGION(a->next, a->chunks->size);
}

void text_start(arena_text* t, arena* a) {
  t->owner = a;
  t->cap = 256;
  t->text = static_cast<char*>(arena_alloc(a, t->cap));
  t->len = 0;
}

void text_append(arena_text* t, char c) {
  // One byte is always kept free for the terminating NUL.
  if (t->len + 1 == t->cap) {
    char* bigger = static_cast<char*>(arena_alloc(t->owner, t->cap * 2));
    memcpy(bigger, t->text, t->len);
    t->text = bigger;
    t->cap *= 2;
  }
  t->text[t->len++] = c;
}
