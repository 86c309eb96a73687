// The environment the CUPS backend gives the document library for one job: a directory of
// its own with a registry in which the job's printer is printer 1 (the library always
// prints on printer 1), the library's settings with every message on (so that the backend
// hears every event and error), and the monitor's runtime directory.
#pragma once

#include <string>

namespace prt::cups {

// The key of printer `n` (1 to 4) in the registry.
std::string printer_key(int n);

// registry.reg for a job on printer `n`, made from the site's registry (already loaded
// from PRT_CONFIG_DIR): the line settings and the port of printer `n` as printer 1, the
// printers' CTS mode, and the COM port map. No monitor settings: no monitor is started
// for a queue. Empty when printer `n` is not configured.
std::string job_registry(int n);

// KVR73x5.INI for a job.
std::string job_settings();

// Makes the job's directory under `parent` and points PRT_CONFIG_DIR and PRT_RUNTIME_DIR
// at it; for printers other than 1 PRT_NAMESPACE gets a suffix, so that the driver's
// printer 1 of the job is not the site's printer 1. The site's configuration directory
// becomes the working directory, where the driver finds the code-page and font files
// kept there. The directory is removed when the process ends, however it ends
// (remove_when_gone). Returns the directory, or empty with `error` set.
std::string prepare_job_environment(int n, const std::string& parent, std::string* error);

}  // namespace prt::cups
