// The one table of printer models: its rows written out here, apart from the table, and
// the trace viewer's names (which prtctl shows too) taken from it for every code.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "prtsvc.h"
#include "tools/trace_format.h"

namespace {

struct KnownModel {
    unsigned code;
    const char* name;  // the model number of its font file; null for none
};

constexpr KnownModel kKnownModels[] = {
    {0x19, "7315"},   {0x1A, "7325-OP"}, {0x1B, "7325"},
    {0x1C, "7325-3"}, {0x40, nullptr},   {0xD0, "7395"},
};

const KnownModel* known(unsigned code) {
    for (const KnownModel& k : kKnownModels) {
        if (k.code == code) return &k;
    }
    return nullptr;
}

// The table holds every model, ascending by code, and a look-up of each of the 256 codes
// gives the model's number, or none: for 0x40, for 0 (no model yet), for codes of no model.
TEST(PrtsvcModels, TableHoldsEveryModel) {
    ASSERT_EQ(prtsvc_model_count(), std::size(kKnownModels));
    for (size_t i = 0; i < prtsvc_model_count(); ++i) {
        const KnownModel& k = kKnownModels[i];
        SCOPED_TRACE(k.code);
        const prtsvc_model_info* m = prtsvc_model_at(i);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->code, k.code);
        if (k.name == nullptr) {
            EXPECT_EQ(m->name, nullptr);
        } else {
            EXPECT_STREQ(m->name, k.name);
        }
    }
    EXPECT_EQ(prtsvc_model_at(prtsvc_model_count()), nullptr);
    for (unsigned code = 0; code < 0x100; ++code) {
        SCOPED_TRACE(code);
        const KnownModel* k = known(code);
        const char* name = prtsvc_model_name(code);
        if (k == nullptr || k->name == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            EXPECT_STREQ(name, k->name);
        }
        const std::string_view shown = prt::trace::model_name(static_cast<uint8_t>(code));
        EXPECT_EQ(shown, k == nullptr || k->name == nullptr ? "" : k->name);
    }
    EXPECT_EQ(prtsvc_model_name(0x100 + 0x1C), nullptr) << "a code is one byte";
}

}  // namespace
