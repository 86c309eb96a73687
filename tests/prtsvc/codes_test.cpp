// One table of completion codes: its classes as the stack means them, and the view of each
// consumer (prtctl's exit status, the journal's event and class field, the document
// library's reaction) derived from it for every code and for values that are none.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>
#include <string>

#include "kvr8260/internal.h"
#include "prtcodes.h"
#include "prtsvc.h"
#include "tools/journal.h"
#include "tools/prtctl/codes.h"

namespace {

// Values that are no completion code, around and between the codes.
constexpr unsigned kNotCodes[] = {1, 3, 475, 477, 1280, 1296, 1301, 65535};

TEST(PrtsvcCodes, TableFollowsTheHeader) {
#define ENTRY(name, text) {name, #name, text},
    struct {
        unsigned code;
        const char* name;
        const char* text;
    } const header[] = {PRT_COMPLETION_CODES(ENTRY)};
#undef ENTRY
    ASSERT_EQ(prtsvc_code_count(), sizeof header / sizeof header[0]);
    for (size_t i = 0; i < prtsvc_code_count(); ++i) {
        const prtsvc_code_info* e = prtsvc_code_at(i);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, header[i].code);
        EXPECT_STREQ(e->name, header[i].name);
        EXPECT_STREQ(e->message, header[i].text);
        EXPECT_EQ(prtsvc_code_lookup(e->code), e);
        EXPECT_STREQ(prtsvc_code_name(e->code), header[i].name);
        EXPECT_STREQ(prtsvc_code_message(e->code), header[i].text);
    }
    EXPECT_EQ(prtsvc_code_at(prtsvc_code_count()), nullptr);
    for (const unsigned v : kNotCodes) {
        SCOPED_TRACE(v);
        EXPECT_EQ(prtsvc_code_lookup(v), nullptr);
        EXPECT_EQ(prtsvc_code_name(v), nullptr);
        EXPECT_STREQ(prtsvc_code_message(v), PRT_UNKNOWN_CODE_MESSAGE);
        EXPECT_EQ(prtsvc_code_class(v, 0), PRTSVC_CLASS_INTERNAL);
        EXPECT_EQ(prtsvc_code_doc_action(v), PRTSVC_DOC_GO_ON);
    }
    EXPECT_EQ(prtsvc_version(), PRTSTACK_VERSION);
}

// What each code means: written out here, apart from the table, so that a wrong row shows.
TEST(PrtsvcCodes, ClassOfEveryCode) {
    const struct {
        unsigned code;
        const char* cls;
        const char* at_start;  // at a transaction start
    } cases[] = {
        {PRT_OK, "ok", "ok"},
        {PRT_CP_FILE_NOT_FOUND, "refused", "refused"},
        {PRT_CP_NOT_SUPPORTED, "refused", "refused"},
        {PRT_ALREADY_OPEN, "busy", "busy"},
        {PRT_INVALID_PARAMETERS, "refused", "refused"},
        {PRT_BUFFER_TOO_SMALL, "refused", "refused"},
        {PRT_INVALID_HANDLE, "refused", "refused"},
        {PRT_INVALID_COMPONENT, "refused", "refused"},
        {PRT_COMM_ERROR, "communication", "communication"},
        {PRT_DEVICE_ERROR, "printer status", "printer status"},
        {PRT_DEVICE_EXCEPTION, "printer status", "printer status"},
        {PRT_UNSUPPORTED_COMPONENT, "refused", "refused"},
        {PRT_STATUS_AVAILABLE, "printer status", "printer status"},
        {PRT_STATUS_TIMEOUT, "printer status", "printer status"},
        {PRT_INTERNAL_ERROR, "internal", "internal"},
        {PRT_NO_POR_STATUS, "communication", "communication"},
        {PRT_ACCESS_DENIED, "refused", "busy"},
        {PRT_STATUS_PENDING, "printer status", "printer status"},
        {PRT_CP_TRANSMIT_FAILED, "printer status", "printer status"},
        {PRT_INVALID_PRINTER_ID, "refused", "refused"},
        {PRT_POR_WITHOUT_STATUS, "printer status", "printer status"},
        {PRT_REMS_ATTR_FAILED, "printer status", "printer status"},
    };
    std::set<unsigned> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        seen.insert(c.code);
        EXPECT_STREQ(prtsvc_class_name(prtsvc_code_class(c.code, 0)), c.cls);
        EXPECT_STREQ(prtsvc_class_name(prtsvc_code_class(c.code, PRTSVC_AT_TRANSACTION_START)),
                     c.at_start);
    }
    EXPECT_EQ(seen.size(), prtsvc_code_count());
    EXPECT_EQ(prtsvc_class_name(-1), nullptr);
    EXPECT_EQ(prtsvc_class_name(6), nullptr);
}

// Every consumer's view of every value, derived from the table's class.
TEST(PrtsvcCodes, EveryConsumerAgreesWithTheTable) {
    std::set<unsigned> values(std::begin(kNotCodes), std::end(kNotCodes));
    for (size_t i = 0; i < prtsvc_code_count(); ++i) values.insert(prtsvc_code_at(i)->code);
    for (const unsigned v : values) {
        SCOPED_TRACE(v);
        const uint16_t code = static_cast<uint16_t>(v);
        const int cls = prtsvc_code_class(v, 0);
        const prtsvc_code_info* info = prtsvc_code_lookup(v);

        // prtctl: one exit status per class.
        const int expect_exit = cls == PRTSVC_CLASS_OK              ? prt::ctl::kExitOk
                                : cls == PRTSVC_CLASS_BUSY          ? prt::ctl::kExitOpen
                                : cls == PRTSVC_CLASS_COMMUNICATION ? prt::ctl::kExitComm
                                : cls == PRTSVC_CLASS_PRINTER_STATUS ? prt::ctl::kExitDevice
                                : cls == PRTSVC_CLASS_REFUSED        ? prt::ctl::kExitRefused
                                                                     : prt::ctl::kExitInternal;
        EXPECT_EQ(prt::ctl::exit_for(code), expect_exit);
        EXPECT_EQ(prt::ctl::code_name(code), info != nullptr ? info->name : "");

        // The journal: power-on resets and communication failures are events of their own,
        // and every entry with a code carries the code's class.
        using prt::journal::Event;
        const Event expect_event = info == nullptr              ? Event::Failure
                                   : info->power_on_reset != 0  ? Event::PowerOff
                                   : cls == PRTSVC_CLASS_COMMUNICATION ? Event::CommFailure
                                                                       : Event::Failure;
        EXPECT_EQ(prt::journal::event_for_code(code, Event::Failure), expect_event);
        prt::journal::Entry entry;
        entry.code = code;
        std::string field;
        for (const auto& [key, value] : prt::journal::fields(entry, "t")) {
            if (key == "PRTLINK_CODE_CLASS") field = value;
        }
        EXPECT_EQ(field, prtsvc_class_name(cls));

        // The document library.
        EXPECT_EQ(kvr::ClassifyCode(code), prtsvc_code_doc_action(v));
        EXPECT_EQ(kvr::CodeMessage(code), prtsvc_code_message(v));
    }
}

// The library exports its prtsvc_ functions and nothing else.
TEST(PrtsvcCodes, OnlyTheApiIsExported) {
    Dl_info where{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&prtsvc_code_class), &where), 0);
    void* lib = ::dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << where.dli_fname;
    EXPECT_NE(::dlsym(lib, "prtsvc_code_lookup"), nullptr);
    EXPECT_EQ(::dlsym(lib, "_ZN12_GLOBAL__N_16kRowsE"), nullptr);
    ::dlclose(lib);
}

}  // namespace
