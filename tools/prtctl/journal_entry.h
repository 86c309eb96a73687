// The journal entry of a failed prtctl command (tools/journal.h): which event it was, on
// which printer, with its completion code and the document's name.
#pragma once

#include <nlohmann/json.hpp>

#include "tools/journal.h"
#include "tools/prtctl/commands.h"
#include "tools/prtctl/options.h"

namespace prt::ctl {

// The entry for `f`, or one with event Other when the failure is not the printer's (the
// command line, a local file) and nothing is logged.
prt::journal::Entry failure_entry(const Options& o, const nlohmann::json& out, const Failure& f);
// Sends failure_entry() to the journal where one listens; nothing otherwise (the message
// on standard error stays as it is).
void journal_failure(const Options& o, const nlohmann::json& out, const Failure& f);

}  // namespace prt::ctl
