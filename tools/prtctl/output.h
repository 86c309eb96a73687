// prtctl's output: the JSON result as it is (--json), or as text for people.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tools/prtctl/options.h"

namespace prt::ctl {

// Prints the result on standard output; with `out["error"]` present, in human mode the
// error goes to standard error.
void print_result(const Options& o, const nlohmann::json& out);

// `out` as indented JSON text. Text that is not valid UTF-8 (a file name, an operand) has
// each bad byte replaced by U+FFFD, so the output is always valid JSON.
std::string dump_json(const nlohmann::json& out);

}  // namespace prt::ctl
