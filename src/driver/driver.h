// The scheduler's driver: the command line, the start-up of the process
// and the run loop.  Nothing below it includes this header.
#pragma once

#include <csignal>

// Parses the command line into the settings of settings/settings.h.
// Exits 0 after -V or -h, and 1 after an invalid option or a missing
// argument.
void parse_options(int argc, char** argv);

// The whole program: start-up, then the flow that the options choose.
[[noreturn]] void oberlag_main(int argc, char** argv);

// The flags of the run loop, set only by its signal handlers.  SIGUSR1,
// SIGTERM, SIGINT and SIGHUP each stop the run in order, each with a flag
// of its own (the run loop's), so that the notice names it.
extern volatile sig_atomic_t alarm_pending;
extern volatile sig_atomic_t child_pending;
extern volatile sig_atomic_t usr1_pending;

// Blocks SIGALRM, SIGCHLD and the stop signals and installs their
// handlers, which only set the flags above; before anything is selected,
// so that a stop signal at any moment of a run is the orderly stop.
void install_signal_handlers();

// Announces, launches every job of job_array after its delay, drains
// the children and exits, or stops in order after a stop signal: with status 1
// when a job was given up or its timestamp or mail failed, else with -e 2
// when a job ended with a status other than 0, a signal or its time
// limit, else 0.
[[noreturn]] void run_jobs();
