// Default options of the sanitizer runtimes, linked into every program of
// a sanitizer build.  The tests preload libfaketime, which would place it
// before the ASan runtime in the library list: that order is harmless
// here (libfaketime only wraps clock calls), so the check is turned off
// rather than the faked-date tests skipped.  Reports go to a file, one per
// process, so that those of detached processes are not lost.
// Called by the runtimes, which declare them weak.
extern "C" const char* __asan_default_options();
extern "C" const char* __ubsan_default_options();
extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __asan_default_options() {
  return "verify_asan_link_order=0:detect_leaks=1:print_suppressions=0:"
         "log_path=" OBERLAG_SANITIZER_LOG;
}

extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1:log_path=" OBERLAG_SANITIZER_LOG;
}

extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0:log_path=" OBERLAG_SANITIZER_LOG;
}

// The arenas are released only at exit, and load_table starts them anew:
// the program calls it once, so its chunks stay reachable through the
// table's globals, but unit tests that load several tables in one process
// drop the earlier chunks.  Only allocations made inside load_table are
// excused; the fuzz target, built apart, frees the chunks between inputs
// and checks load_table for leaks in full.
extern "C" const char* __lsan_default_suppressions() { return "leak:load_table\n"; }
