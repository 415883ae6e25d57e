// The table of oberlag-status's formats: the option of each and the
// printer that main calls for it.
#include <getopt.h>

#include "status/printers.h"

namespace {

int text_report(int) {
  print_text();
  return 0;
}

int json_report(int) {
  print_json();
  return 0;
}

int prometheus_report(int start_dir) {
  if (prometheus_file != nullptr)
    write_prometheus_file(start_dir, prometheus_file);
  else
    print_prometheus();
  return 0;
}

int check_report(int) {
  int status = print_check();
  print_warnings();
  return status;
}

int history_report(int) {
  print_history();
  return 0;
}

int output_report(int) { return print_output(); }

int list_report(int) {
  print_list();
  return 0;
}

}  // namespace

// The order is that of the message when two are given ("--json and
// --check exclude each other").
constexpr report_format report_formats[] = {
    {nullptr, 0, no_argument, nullptr, 0, text_report},
    {"json", 'j', no_argument, nullptr, 0, json_report},
    {"prometheus", 'p', optional_argument, &prometheus_file, 0, prometheus_report},
    {"check", 'c', no_argument, nullptr, 0, check_report},
    {"history", 'H', no_argument, nullptr, 0, history_report},
    {"output", 'O', required_argument, &output_job, 0, output_report},
    {"list", 'L', no_argument, nullptr, 1, list_report},
};
const int nreport_formats = sizeof report_formats / sizeof report_formats[0];
// The options given are a set of bits, one a format.
static_assert(sizeof report_formats / sizeof report_formats[0] <= 32);
