// Completion codes as prtctl shows them (number, name, message), the exit status that each
// class of failure gives, and the device status record decoded into named bits.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/status_text.h"

namespace prt::ctl {

// Exit statuses, one per failure class; the table in --help and prtctl(1) lists them.
enum Exit : int {
    kExitOk = 0,
    kExitLocal = 1,     // the input file or standard input could not be read
    kExitUsage = 2,     // bad command line
    kExitOpen = 3,      // the printer cannot be opened: not configured, in use
    kExitComm = 4,      // no valid answer from the printer: switched off, cable, line
    kExitDevice = 5,    // the printer reported a status, error or exception
    kExitRefused = 6,   // the driver refused the call: parameters, component, access
    kExitDocument = 7,  // the document library ended the document
    kExitInternal = 8,  // the driver failed inside (a system call) or gave an unknown code
};

// "PRT_COMM_ERROR"; empty for a value that is not a completion code.
std::string_view code_name(uint16_t code);
// The message of the code on one line; "Unknown error" for a value without one.
std::string code_message(uint16_t code);
// "1286 PRT_COMM_ERROR (Communication error)".
std::string describe(uint16_t code);
// {"code": 1286, "name": "PRT_COMM_ERROR", "message": "Communication error"}.
nlohmann::json code_json(uint16_t code);
// The failure class of a code returned by a call on an open printer; kExitOk for 0.
Exit exit_for(uint16_t code);
// Short name of an exit status ("communication"), for messages and JSON.
std::string_view exit_name(int status);

// The bits of a status record's words (tools/status_text.h).
using prt::trace::Bit;
using prt::trace::error_bits;
using prt::trace::exception_bits;

// The three words with their set bits, as JSON.
nlohmann::json record_json(int unit, const uint16_t record[3]);

}  // namespace prt::ctl
