// prtctl metrics: the printers' health in the Prometheus text format, printed once or
// written atomically into node_exporter's textfile-collector directory. See prtctl(1).
#pragma once

namespace prt::ctl {

// argv as prtctl got it; the first word that is not an option is "metrics".
int run_metrics(int argc, char** argv);

// True when argv's command word is "metrics" (its options are its own).
bool is_metrics_command(int argc, char** argv);

}  // namespace prt::ctl
