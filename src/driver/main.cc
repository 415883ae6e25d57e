// The scheduler's entry point.
#include "driver/driver.h"

int main(int argc, char** argv) { oberlag_main(argc, argv); }
