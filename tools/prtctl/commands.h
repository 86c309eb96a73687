// The commands. Each fills `out` (the JSON result, which the human output is made from)
// and returns normally on success; a failure is thrown as Failure after `out` holds what
// was done up to it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tools/prtctl/codes.h"
#include "tools/prtctl/diagnose.h"
#include "tools/prtctl/open_lock.h"
#include "tools/prtctl/options.h"

namespace prt::ctl {

struct Failure {
    int exit_status;
    std::string what;              // "transaction could not start"
    std::optional<uint16_t> code;  // the completion code behind it, if any
    std::string hint;              // what to check, may be empty; one line each
    // The cause in words where prtctl found it (an open, a line that was lost): `what`
    // then ends in its text, and the code is shown by its name only, since its message
    // would say something else ("Another handle owns it").
    std::optional<Cause> cause = std::nullopt;
};

// Runs o.command; `out` gets "steps" and the command's own fields.
void run_command(const Options& o, nlohmann::json& out);

// The document command (document.cpp).
void run_document(const Options& o, nlohmann::json& out);

// The most input prtctl reads: far more than any print job, and a bound on memory when
// the input never ends (/dev/zero, a stuck generator).
constexpr size_t kMaxInputBytes = 16u << 20;

// The bytes of FILE, or of standard input for "-"; throws Failure (kExitLocal) when they
// cannot be read or are more than kMaxInputBytes.
std::string read_input(const std::string& path);

// The failure of an open that gave `code`: the cause in words for 1281, and a printer
// without a key in the registry said to run on the defaults.
Failure open_failure(const PortConfig& port, uint16_t code, int32_t timeout_ms);

// Before an open whose own wait for the driver's open lock has no limit (time-out 0, and
// the document library's open): waits for the lock for at most kOpenLockWaitMs and throws
// Failure (kExitOpen) naming its holder when it stays held. With time-out -1 (no limit
// asked for) it only says on standard error who holds it, unless `quiet`.
void await_open_lock(int32_t timeout_ms, bool quiet);

// The failure of an open that the open lock, held by `s`, kept out.
// `what` says what could not be done.
Failure lock_failure(const OpenLockState& s, std::optional<uint16_t> code,
                     const std::string& what = "the printer could not be opened");

// {"length": n, "hex": "31 32", "text": "12"} with unprintable bytes as '.' in the text.
nlohmann::json data_json(const uint8_t* data, size_t n);

}  // namespace prt::ctl
