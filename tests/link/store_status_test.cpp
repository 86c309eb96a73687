// Store_Status on answers placed in rx_frame: the record it builds, and what else storing
// a status does: the unit's mark, the latched copy, the unit counters, the identification of
// a power-on status, and the data bytes it clears for the next reader.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "prtlink/link/link.h"
#include "prtlink/state/shared.h"
#include "tests/support/driver_env.h"

namespace {

// Drives Store_Status on slot 0, first through a table of answers and then through a sequence of
// power-on answers. For each table case the test does these steps in order. It fills the record
// and the latched copy with kFill, zeroes the counters, sets status_flag_10 to 1 and clears both
// marks. It then writes the eight data bytes, calls Store_Status, and compares every checked field
// with the case. The kFill words expose any write outside the unit's own three record words. The
// second test depends on call order, because its later statuses are checked against identification
// stored by the earlier ones.
constexpr uint16_t kFill = 0xEEEE;  // marks record words that must stay as they were
// Used in Case::counter when no counter may change; it never matches an index 0..3 in the counter
// loop, so every counter is then expected to stay 0.
constexpr int kNoCounter = -1;

// One answer, the state it is stored under, and every expected result. The unit is compared with
// kUnitPrint to choose the record half, and unit-1 selects the counter row.
struct Case {
    const char* name;
    uint16_t unit;
    std::array<uint8_t, 8> data;  // data bytes 0..7 of the answer
    uint16_t trans_mode;
    uint16_t request_state;
    uint8_t model_before;
    // Expected words of the unit's own half of status_record. For a print status, bytes 3 and 4
    // arrive low byte first, so 0x34, 0x12 give 0x1234 in word 2.
    std::array<uint16_t, 3> record;
    bool latched;  // the print record copied to latched_status
    int counter;   // index of the unit counter raised, or kNoCounter
    // Expected status_flag_10 after the call.
    uint16_t flag_10;
    // Expected bytes at rx_frame+7 after the call. An empty initializer means all eight bytes are
    // zero, so those cases check that the bytes were cleared.
    std::array<uint8_t, 8> data_after;
};

// The cases share one slot, but each stays independent because the loop resets every field it
// checks before storing.
const Case kCases[] = {
    // Print unit, model 0x1C.
    {.name = "DocumentInserted",
     .unit = 1,
     .data = {0x08, 0, 0, 0x34, 0x12, 0xA5, 0xA5, 0xA5},
     .trans_mode = 0,
     .request_state = 0,
     .model_before = 0x1C,
     .record = {0x0008, 0, 0x1234},
     .latched = true,
     .counter = kNoCounter,
     .flag_10 = 0,
     .data_after = {0, 0, 0, 0, 0, 0xA5, 0xA5, 0xA5}},
    {.name = "ClearedUnlessARequestWaits",
     .unit = 1,
     .data = {0x08, 0, 0, 0x34, 0x12, 0xA5, 0xA5, 0xA5},
     .trans_mode = 0,
     .request_state = 2,
     .model_before = 0x1C,
     .record = {0x0008, 0, 0x1234},
     .latched = true,
     .counter = kNoCounter,
     .flag_10 = 0,
     .data_after = {0, 0, 0, 0, 0, 0xA5, 0xA5, 0xA5}},
    {.name = "KeptForAWaitingRequest",
     .unit = 1,
     .data = {0x08, 0, 0, 0x34, 0x12, 0xA5, 0xA5, 0xA5},
     .trans_mode = 0,
     .request_state = 3,
     .model_before = 0x1C,
     .record = {0x0008, 0, 0x1234},
     .latched = true,
     .counter = kNoCounter,
     .flag_10 = 0,
     .data_after = {0x08, 0, 0, 0x34, 0x12, 0xA5, 0xA5, 0xA5}},
    {.name = "LatchFrozenByModeBit80",
     .unit = 1,
     .data = {0x08, 0, 0, 0x34, 0x12, 0, 0, 0},
     .trans_mode = 0x80,
     .request_state = 0,
     .model_before = 0x1C,
     .record = {0x0008, 0, 0x1234},
     .latched = false,
     .counter = kNoCounter,
     .flag_10 = 0,
     .data_after = {}},
    {.name = "LatchFrozenWithBackgroundMode",
     .unit = 1,
     .data = {0x08, 0, 0, 0x34, 0x12, 0, 0, 0},
     .trans_mode = 0x81,
     .request_state = 0,
     .model_before = 0x1C,
     .record = {0x0008, 0, 0x1234},
     .latched = false,
     .counter = kNoCounter,
     .flag_10 = 0,
     .data_after = {}},
    {.name = "LatchFollowsInBackgroundModeAlone",
     .unit = 1,
     .data = {0x08, 0, 0, 0x34, 0x12, 0, 0, 0},
     .trans_mode = 0x01,
     .request_state = 0,
     .model_before = 0x1C,
     .record = {0x0008, 0, 0x1234},
     .latched = true,
     .counter = kNoCounter,
     .flag_10 = 0,
     .data_after = {}},
    {.name = "ErrorCounted",
     .unit = 1,
     .data = {0, 0x02, 0, 0, 0, 0, 0, 0},
     .trans_mode = 0,
     .request_state = 0,
     .model_before = 0x1C,
     .record = {0, 0x0002, 0},
     .latched = true,
     .counter = 0,
     .flag_10 = 0,
     .data_after = {}},
    {.name = "ErrorWithFlag10",
     .unit = 1,
     .data = {0, 0x10, 0, 0x34, 0x12, 0, 0, 0},
     .trans_mode = 0,
     .request_state = 0,
     .model_before = 0x1C,
     .record = {0, 0x0010, 0},
     .latched = true,
     .counter = 0,
     .flag_10 = 1,
     .data_after = {}},
    {.name = "ExceptionNotCounted",
     .unit = 1,
     .data = {0x01, 0x20, 0, 0, 0, 0, 0, 0},
     .trans_mode = 0,
     .request_state = 0,
     .model_before = 0x1C,
     .record = {0x0001, 0, 0},
     .latched = true,
     .counter = kNoCounter,
     .flag_10 = 0,
     .data_after = {}},
    // A POR: identification taken, bytes 2..4 cleared before the record is built, which
    // uses the model just taken (on model 0x40 bit 0 of byte 1 would be no error).
    {.name = "PowerOnWithError",
     .unit = 1,
     .data = {0x80, 0x03, 0x1C, 0x05, 0x30, 0, 0, 0},
     .trans_mode = 0,
     .request_state = 0,
     .model_before = 0x40,
     .record = {0x0080, 0x0003, 0},
     .latched = true,
     .counter = 1,
     .flag_10 = 0,
     .data_after = {}},
    {.name = "PowerOnKeptForAWaitingRequest",
     .unit = 1,
     .data = {0x80, 0, 0x1C, 0x05, 0x30, 0xA5, 0xA5, 0xA5},
     .trans_mode = 0,
     .request_state = 3,
     .model_before = 0x1C,
     .record = {0x0080, 0, 0},
     .latched = true,
     .counter = kNoCounter,
     .flag_10 = 0,
     .data_after = {0x80, 0, 0, 0, 0, 0xA5, 0xA5, 0xA5}},
    // REMS unit: never latched, its bytes cleared only by its own POR.
    {.name = "RemsAvailable",
     .unit = 2,
     .data = {0x11, 0x22, 0x01, 0, 0, 0x34, 0x12, 0x05},
     .trans_mode = 0,
     .request_state = 0,
     .model_before = 0x1C,
     .record = {0x0100, 0, 0x1234},
     .latched = false,
     .counter = kNoCounter,
     .flag_10 = 0,
     .data_after = {0x11, 0x22, 0x01, 0, 0, 0x34, 0x12, 0x05}},
    {.name = "RemsError",
     .unit = 2,
     .data = {0, 0, 0, 0, 0x01, 0, 0, 0},
     .trans_mode = 0,
     .request_state = 0,
     .model_before = 0x1C,
     .record = {0, 0x0100, 0},
     .latched = false,
     .counter = 0,
     .flag_10 = 0,
     .data_after = {0, 0, 0, 0, 0x01, 0, 0, 0}},
    {.name = "RemsErrorWithFlag10",
     .unit = 2,
     .data = {0, 0, 0, 0x10, 0, 0, 0, 0},
     .trans_mode = 0,
     .request_state = 0,
     .model_before = 0x1C,
     .record = {0, 0x1000, 0},
     .latched = false,
     .counter = 0,
     .flag_10 = 1,
     .data_after = {0, 0, 0, 0x10, 0, 0, 0, 0}},
    {.name = "RemsPowerOnWithError",
     .unit = 2,
     .data = {0x11, 0x22, 0x80, 0x04, 0x07, 0x09, 0x30, 0x05},
     .trans_mode = 0,
     .request_state = 0,
     .model_before = 0x1C,
     .record = {0x0080, 0x0004, 0},
     .latched = false,
     .counter = 1,
     .flag_10 = 0,
     .data_after = {0x11, 0x22, 0x80, 0x04, 0, 0, 0, 0}},
};

// Wraps each test in Process_Attach and Process_Detach. A failed attach is a fatal SetUp failure,
// so the test body does not run.
class StoreStatus : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(prtlink::Process_Attach()); }
    void TearDown() override { prtlink::Process_Detach(); }
    prt::test::DriverEnv env_;  // the shared block in a namespace of this test
};

TEST_F(StoreStatus, RecordAndItsSideEffects) {
    prtlink::SlotShared& s = prtlink::S(0);
    // The answer's data bytes 0..7 start at offset 7 of the received frame, and the test writes
    // and reads them there.
    uint8_t* d = prtlink::L(0).rx_frame + 7;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::fill(std::begin(s.status_record), std::end(s.status_record), kFill);
        std::fill(std::begin(s.latched_status), std::end(s.latched_status), kFill);
        std::memset(s.unit_counters, 0, sizeof s.unit_counters);
        // Set to 1 so that a case expecting 0 shows the call wrote the flag.
        s.status_flag_10 = 1;
        s.trans_mode = c.trans_mode;
        s.request_state = c.request_state;
        s.prt_model = c.model_before;
        // No earlier status unfetched: the record is replaced, not waited behind.
        s.prt_por_mark = s.rems_por_mark = prtlink::kMarkClear;
        // All eight bytes are rewritten for each case, so a byte left or cleared by the previous
        // call cannot carry into the next case.
        std::memcpy(d, c.data.data(), 8);

        prtlink::Store_Status(0, c.unit);

        // The print unit owns words 0..2 and the REMS unit words 3..5. For example, unit 2 gives
        // own 3 and other 0, so words 0..2 must still hold kFill.
        const int own = c.unit == prtlink::kUnitPrint ? 0 : 3;
        const int other = 3 - own;
        for (int w = 0; w < 3; ++w) {
            EXPECT_EQ(s.status_record[own + w], c.record[w]) << "word " << w;
            EXPECT_EQ(s.status_record[other + w], kFill) << "the other unit's word " << w;
            // latched_status has three words checked here, and they either equal the own record or
            // still hold kFill.
            EXPECT_EQ(s.latched_status[w], c.latched ? c.record[w] : kFill) << "latched " << w;
        }
        for (int u = 0; u < 2; ++u) {
            for (int k = 0; k < 4; ++k) {
                // Only one counter may be 1, the one at row c.unit-1 and column c.counter. With
                // kNoCounter no column matches, so all eight counters must stay 0.
                const bool raised = u == c.unit - 1 && k == c.counter;
                EXPECT_EQ(s.unit_counters[u][k], raised ? 1 : 0) << "counter " << u << "," << k;
            }
        }
        EXPECT_EQ(s.status_flag_10, c.flag_10);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(d[i], c.data_after[i]) << "data byte " << i;
        // Marked stored with the record, the other unit's mark untouched.
        EXPECT_EQ(c.unit == prtlink::kUnitPrint ? s.prt_por_mark : s.rems_por_mark,
                  prtlink::kMarkStored);
        EXPECT_EQ(c.unit == prtlink::kUnitPrint ? s.rems_por_mark : s.prt_por_mark,
                  prtlink::kMarkClear);
    }
}

// Runs a print POR, a plain print status and a REMS POR on the same slot without resetting in
// between, so each check also covers what the earlier calls left behind.
TEST_F(StoreStatus, PowerOnStatusesIdentifyTheUnits) {
    prtlink::SlotShared& s = prtlink::S(0);
    uint8_t* d = prtlink::L(0).rx_frame + 7;
    // Bytes 2, 3 and 4 of this print POR are expected to be taken as model, features and level.
    const uint8_t print_por[8] = {0x80, 0x01, 0xD0, 0x05, 0x42, 0, 0, 0};
    std::memcpy(d, print_por, 8);
    prtlink::Store_Status(0, prtlink::kUnitPrint);
    EXPECT_EQ(s.prt_model, 0xD0);
    EXPECT_EQ(s.prt_features, 0x05);
    EXPECT_EQ(s.unit_level[0], 0x42);
    // Bytes 0 and 1 are taken low byte first, so 0x80, 0x01 give 0x0180.
    EXPECT_EQ(s.unit_ext_status[0], 0x0180);
    // A status that is no POR leaves the identification alone.
    const uint8_t plain[8] = {0x08, 0, 0x1C, 0x07, 0x30, 0, 0, 0};
    std::memcpy(d, plain, 8);
    // Byte 2 here (0x1C) differs from the stored model 0xD0, so an unchanged model shows that this
    // status was not read as identification.
    prtlink::Store_Status(0, prtlink::kUnitPrint);
    EXPECT_EQ(s.prt_model, 0xD0);
    EXPECT_EQ(s.unit_level[0], 0x42);
    EXPECT_EQ(s.unit_ext_status[0], 0x0180);

    // In a REMS POR the identifying bytes sit higher. Bytes 2 and 3 give the extended status
    // (0x80, 0x02 give 0x0280), byte 5 the features and byte 6 the level.
    const uint8_t rems_por[8] = {0, 0, 0x80, 0x02, 0, 0x09, 0x31, 0};
    std::memcpy(d, rems_por, 8);
    prtlink::Store_Status(0, prtlink::kUnitRems);
    EXPECT_EQ(s.rems_features, 0x09);
    EXPECT_EQ(s.unit_level[1], 0x31);
    EXPECT_EQ(s.unit_ext_status[1], 0x0280);
    // status_record[3] is the first word of the REMS unit's half, and it is expected to combine
    // the POR bit 0x80 with exception bit 1.
    EXPECT_EQ(s.status_record[3], 0x0082) << "POR and exception bit 1";
    EXPECT_EQ(s.prt_model, 0xD0) << "the REMS unit does not name the model";
}

}  // namespace
