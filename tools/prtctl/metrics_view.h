// Read-only views of what the driver keeps machine-wide: its shared block (who has which
// printer open, the last status and identification it saw) and the counters file. Neither
// view changes anything, and neither loads or opens a printer.
#pragma once

#include <cstdint>
#include <optional>

#include "prtlink/state/counters.h"
#include "prtlink/state/shared.h"

namespace prt::ctl {

// What the shared block tells of one printer (slot = printer - 1).
struct SlotView {
    bool other_user = false;  // a live process other than this one has it open
    uint32_t user_pid = 0;    // one such process
    uint8_t model = 0;
    uint8_t level = 0;
    uint16_t status[3] = {};  // print unit's last status record
    uint16_t por_count = 0;
};

// Copies of the blocks, taken now; nullopt when there is none (no process has the driver
// loaded, or the counters file is missing, of another layout or from an earlier boot).
std::optional<prtlink::SharedData> read_shared_block();
std::optional<prtlink::PersistFile> read_counters_file();

SlotView slot_view(const prtlink::SharedData& d, int slot);

}  // namespace prt::ctl
