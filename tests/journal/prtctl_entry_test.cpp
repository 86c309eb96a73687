// Which journal event a failed prtctl command is, with its fields.
#include "tools/prtctl/journal_entry.h"

#include <gtest/gtest.h>

namespace {

using prt::journal::Event;
using nlohmann::json;

// A started document whose prompt was answered with --no gives UserEnded, while one whose prompt
// offered only an answer gives Failure. Where the failure has a code, the code picks the event
// even inside a document, and the document's name is kept either way.
TEST(PrtctlJournal, FailureEntries) {
    const json started_doc = {{"document",
                               {{"name", "Slip"},
                                {"started", true},
                                {"prompts", json::array({{{"how", "--no"}}})}}}};
    const json status_doc = {{"document",
                              {{"name", "Slip"},
                               {"started", true},
                               {"prompts", json::array({{{"how", "only answer"}}})}}}};
    // Each case pairs the command's JSON output and its failure with the event and fields the
    // entry must carry.
    const struct {
        const char* what;
        json out;
        prt::ctl::Failure f;
        Event event;
        std::optional<uint16_t> code;
        const char* code_name;
        std::optional<std::string> document;
    } cases[] = {
        {"power-on reset", json::object(), {prt::ctl::kExitDevice, "w", 1299, ""},
         Event::PowerOff, 1299, "PRT_POR_WITHOUT_STATUS", {}},
        {"line", json::object(), {prt::ctl::kExitComm, "w", 1286, ""}, Event::CommFailure, 1286,
         "PRT_COMM_ERROR", {}},
        {"no reset status", json::object(), {prt::ctl::kExitComm, "w", 1293, ""},
         Event::CommFailure, 1293, "PRT_NO_POR_STATUS", {}},
        {"device", json::object(), {prt::ctl::kExitDevice, "w", 1288, ""}, Event::Failure, 1288,
         "PRT_DEVICE_EXCEPTION", {}},
        {"user said no", started_doc, {prt::ctl::kExitDocument, "w", {}, ""}, Event::UserEnded,
         {}, "", "Slip"},
        {"status only OK", status_doc, {prt::ctl::kExitDocument, "w", {}, ""}, Event::Failure,
         {}, "", "Slip"},
        {"document comm", started_doc, {prt::ctl::kExitDocument, "w", 1286, ""},
         Event::CommFailure, 1286, "PRT_COMM_ERROR", "Slip"},
        {"usage is no printer event", json::object(), {prt::ctl::kExitUsage, "w", {}, ""},
         Event::Other, {}, "", {}},
    };
    // The printer number from the options prefixes the message, so every case expects "printer 2:
    // w".
    prt::ctl::Options o;
    o.printer = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto e = prt::ctl::failure_entry(o, c.out, c.f);
        EXPECT_EQ(e.event, c.event);
        EXPECT_EQ(e.message, "printer 2: w");
        // A usage error is no printer event, so its entry's printer, code and document are not
        // checked.
        if (c.event == Event::Other) continue;
        EXPECT_EQ(e.printer, 2);
        EXPECT_EQ(e.code, c.code);
        // Cases without a code expect no code and an empty code name.
        EXPECT_EQ(e.code_name, c.code_name);
        EXPECT_EQ(e.document, c.document);
    }
}

}  // namespace
