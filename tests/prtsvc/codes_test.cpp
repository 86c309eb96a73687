// One table of completion codes: its rows, and the view of each consumer (prtctl's exit
// status, the journal's event and class field, the document library's reaction), checked
// against values written out here for every code and for values that are none.
#include "tools/prtctl/codes.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "kvr8260/internal.h"
#include "prtcodes.h"
#include "prtsvc.h"
#include "tests/support/known_codes.h"
#include "tools/journal.h"

namespace {

using prt::test::kKnownCodes;
using prt::test::kNotCodes;

// The table holds every documented code, in ascending order, with its name and message.
TEST(PrtsvcCodes, TableHoldsEveryDocumentedCode) {
    ASSERT_EQ(prtsvc_code_count(), std::size(kKnownCodes));
    for (size_t i = 0; i < prtsvc_code_count(); ++i) {
        const prt::test::KnownCode& k = kKnownCodes[i];
        SCOPED_TRACE(k.name);
        const prtsvc_code_info* e = prtsvc_code_at(i);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, k.code);
        EXPECT_STREQ(e->name, k.name);
        EXPECT_STREQ(e->message, k.message);
        EXPECT_EQ(prtsvc_code_lookup(k.code), e);
        EXPECT_STREQ(prtsvc_code_name(k.code), k.name);
        EXPECT_STREQ(prtsvc_code_message(k.code), k.message);
    }
    EXPECT_EQ(prtsvc_code_at(prtsvc_code_count()), nullptr);
    for (const unsigned v : kNotCodes) {
        SCOPED_TRACE(v);
        EXPECT_EQ(prtsvc_code_lookup(v), nullptr);
        EXPECT_EQ(prtsvc_code_name(v), nullptr);
        EXPECT_STREQ(prtsvc_code_message(v), "Unknown error");
    }
    EXPECT_EQ(prtsvc_version(), PRTSTACK_VERSION);
}

// What each code means to every consumer: written out here, apart from the table, so that
// a wrong row shows. The document library's reaction is its classification (0 go on, 1 a
// printer fault, 2 a status waiting, 255 the end); prtctl's exit status is the one its
// manual lists for the failure; the journal makes power-on resets and lost answers events
// of their own.
TEST(PrtsvcCodes, EveryConsumersViewOfEveryCode) {
    using prt::journal::Event;
    constexpr const char *kOk = "ok", *kRefused = "refused", *kBusy = "busy",
                         *kComm = "communication", *kStatus = "printer status",
                         *kInternal = "internal";
    struct Case {
        unsigned code;
        const char* cls;
        const char* start;  // the class at a transaction start
        int doc;
        int exit;
        Event event = Event::Failure;
    };
    const Case cases[] = {
        {.code = PRT_OK, .cls = kOk, .start = kOk, .doc = 0, .exit = 0},
        {.code = PRT_CP_FILE_NOT_FOUND, .cls = kRefused, .start = kRefused, .doc = 0, .exit = 6},
        {.code = PRT_CP_NOT_SUPPORTED, .cls = kRefused, .start = kRefused, .doc = 0, .exit = 6},
        {.code = PRT_ALREADY_OPEN, .cls = kBusy, .start = kBusy, .doc = 255, .exit = 3},
        {.code = PRT_INVALID_PARAMETERS, .cls = kRefused, .start = kRefused, .doc = 255, .exit = 6},
        {.code = PRT_BUFFER_TOO_SMALL, .cls = kRefused, .start = kRefused, .doc = 255, .exit = 6},
        {.code = PRT_INVALID_HANDLE, .cls = kRefused, .start = kRefused, .doc = 255, .exit = 6},
        {.code = PRT_INVALID_COMPONENT, .cls = kRefused, .start = kRefused, .doc = 255, .exit = 6},
        {.code = PRT_COMM_ERROR,
         .cls = kComm,
         .start = kComm,
         .doc = 255,
         .exit = 4,
         .event = Event::CommFailure},
        {.code = PRT_DEVICE_ERROR, .cls = kStatus, .start = kStatus, .doc = 1, .exit = 5},
        {.code = PRT_DEVICE_EXCEPTION, .cls = kStatus, .start = kStatus, .doc = 1, .exit = 5},
        {.code = PRT_UNSUPPORTED_COMPONENT,
         .cls = kRefused,
         .start = kRefused,
         .doc = 255,
         .exit = 6},
        {.code = PRT_STATUS_AVAILABLE, .cls = kStatus, .start = kStatus, .doc = 2, .exit = 5},
        {.code = PRT_STATUS_TIMEOUT, .cls = kStatus, .start = kStatus, .doc = 0, .exit = 5},
        {.code = PRT_INTERNAL_ERROR, .cls = kInternal, .start = kInternal, .doc = 255, .exit = 8},
        {.code = PRT_NO_POR_STATUS,
         .cls = kComm,
         .start = kComm,
         .doc = 255,
         .exit = 4,
         .event = Event::CommFailure},
        // Outside a transaction start the handle holds no transaction: refused.
        {.code = PRT_ACCESS_DENIED, .cls = kRefused, .start = kBusy, .doc = 255, .exit = 6},
        {.code = PRT_STATUS_PENDING, .cls = kStatus, .start = kStatus, .doc = 2, .exit = 5},
        {.code = PRT_CP_TRANSMIT_FAILED, .cls = kStatus, .start = kStatus, .doc = 1, .exit = 5},
        {.code = PRT_INVALID_PRINTER_ID, .cls = kRefused, .start = kRefused, .doc = 255, .exit = 6},
        {.code = PRT_POR_WITHOUT_STATUS,
         .cls = kStatus,
         .start = kStatus,
         .doc = 0,
         .exit = 5,
         .event = Event::PowerOff},
        {.code = PRT_REMS_ATTR_FAILED, .cls = kStatus, .start = kStatus, .doc = 1, .exit = 5},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Values that are no code: an internal failure that leaves the document going on.
    for (const unsigned v : kNotCodes) {
        all.push_back({.code = v, .cls = kInternal, .start = kInternal, .doc = 0, .exit = 8});
    }
    std::set<unsigned> seen;
    for (const Case& c : all) {
        SCOPED_TRACE(c.code);
        seen.insert(c.code);
        const auto code = static_cast<uint16_t>(c.code);
        EXPECT_STREQ(prtsvc_class_name(prtsvc_code_class(c.code, 0)), c.cls);
        EXPECT_STREQ(prtsvc_class_name(prtsvc_code_class(c.code, PRTSVC_AT_TRANSACTION_START)),
                     c.start);
        EXPECT_EQ(prtsvc_code_doc_action(c.code), c.doc);
        EXPECT_EQ(kvr::ClassifyCode(code), c.doc);
        EXPECT_EQ(prt::ctl::exit_for(code), c.exit);
        EXPECT_EQ(prt::journal::event_for_code(code, Event::Failure), c.event);
        prt::journal::Entry entry;
        entry.code = code;
        std::string field;
        for (const auto& [key, value] : prt::journal::fields(entry, "t")) {
            if (key == "PRTLINK_CODE_CLASS") field = value;
        }
        EXPECT_EQ(field, c.cls);
    }
    EXPECT_EQ(seen.size(), std::size(kKnownCodes) + std::size(kNotCodes));
    EXPECT_EQ(prtsvc_class_name(-1), nullptr);
    EXPECT_EQ(prtsvc_class_name(6), nullptr);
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
