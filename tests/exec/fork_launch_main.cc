// build/fork-launch/oberlag: the program with every child started by fork,
// as where clone cannot be had, so that the tests of what a job and the
// mailer are given run on both ways of starting them.
#include "driver/driver.h"
#include "exec/exec.h"

int main(int argc, char** argv) {
  fork_launch_only = 1;
  oberlag_main(argc, argv);
}
