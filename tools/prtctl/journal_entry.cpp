#include "tools/prtctl/journal_entry.h"

#include "tools/prtctl/codes.h"

namespace prt::ctl {

prt::journal::Entry failure_entry(const Options& o, const nlohmann::json& out, const Failure& f) {
    using prt::journal::Event;
    prt::journal::Entry e;
    e.message = "printer " + std::to_string(o.printer) + ": " + f.what;
    if (f.exit_status != kExitOpen && f.exit_status != kExitComm &&
        f.exit_status != kExitDevice && f.exit_status != kExitDocument) {
        return e;
    }
    e.printer = static_cast<int>(o.printer);
    const auto doc = out.find("document");
    if (doc != out.end() && doc->is_object() && doc->contains("name") &&
        (*doc)["name"].is_string()) {
        e.document = (*doc)["name"].get<std::string>();
    }
    // A document that started and ended without a code behind it was ended at a question,
    // by the user's answer (or prtctl's for them), unless OK was the only answer.
    bool at_question = f.exit_status == kExitDocument && !f.code && doc != out.end() &&
                       doc->value("started", false);
    if (at_question && doc->contains("prompts") && (*doc)["prompts"].is_array() &&
        !(*doc)["prompts"].empty()) {
        at_question = (*doc)["prompts"].back().value("how", "") != "only answer";
    }
    e.event = at_question ? Event::UserEnded : Event::Failure;
    if (f.code) {
        e.code = *f.code;
        e.code_name = std::string(code_name(*f.code));
        e.event = prt::journal::event_for_code(*f.code, Event::Failure);
    }
    return e;
}

void journal_failure(const Options& o, const nlohmann::json& out, const Failure& f) {
    const prt::journal::Entry e = failure_entry(o, out, f);
    if (e.event != prt::journal::Event::Other) (void)prt::journal::send(e, "prtctl");
}

}  // namespace prt::ctl
