// The commands. Each fills `out` (the JSON result, which the human output is made from)
// and returns normally on success; a failure is thrown as Failure after `out` holds what
// was done up to it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tools/prtctl/codes.h"
#include "tools/prtctl/options.h"

namespace prt::ctl {

struct Failure {
    int exit_status;
    std::string what;              // "transaction could not start"
    std::optional<uint16_t> code;  // the completion code behind it, if any
    std::string hint;              // what to check, may be empty
};

// Runs o.command; `out` gets "steps" and the command's own fields.
void run_command(const Options& o, nlohmann::json& out);

// The document command (document.cpp).
void run_document(const Options& o, nlohmann::json& out);

// The bytes of FILE, or of standard input for "-"; throws Failure (kExitLocal).
std::string read_input(const std::string& path);

// {"length": n, "hex": "31 32", "text": "12"} with unprintable bytes as '.' in the text.
nlohmann::json data_json(const uint8_t* data, size_t n);

}  // namespace prt::ctl
