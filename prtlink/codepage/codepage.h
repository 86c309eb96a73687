// Code-page selection and download on the print unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "prtlink/link/restore.h"

namespace prt::plat {
class DataFile;
}

namespace prtlink {

// Selects `code_page` in print mode `cp_mode` on the print unit of `slot`: by a select
// command when only the mode changes, else with the command data of the page's entry in
// the printer's DCP file. `restore`: the printer has just been reset (it has code page 0,
// mode 1). 0, 2 (no DCP file), 476 (page not in the file), 1282, 1290, 1292 or the link's
// code.
uint16_t Load_Code_Page(uint16_t code_page, uint16_t cp_mode, bool restore, uint32_t handle,
                        uint8_t model, uint8_t level, int slot);

// Finds the command data of `page` in the bytes of a DCP file: 0 with its place, or 476
// when the page is not in the chain or the file cannot be walked (the cause traced in
// `slot`'s log). Never reads outside the file, never goes round a loop.
uint16_t Find_Dcp_Entry(const std::vector<uint8_t>& file, uint16_t page, int slot,
                        size_t* data_at, size_t* data_len);

// Finds a code-page or font file by name and opens it: false, with "SearchPath Error"
// traced when there is none and "CreateFile Error" when it cannot be opened. A file passed
// over as untrusted (writable by others, or of an owner who is neither the caller nor root)
// is traced as "DataFile refused" with the fault (4 or 3), and the search goes on.
bool Open_Data_File(const char* name, int slot, prt::plat::DataFile* file);

// After a download made while a power-on status was pending: puts the saved answer back
// into rx_frame, or merges it with a status answer that arrived meanwhile.
uint16_t Keep_Por_Status(const uint8_t* saved, int slot, uint16_t unit);
// Merges data bytes 0..4 of a fresh print-unit answer into those of a saved one.
void Merge_Por_Status(const uint8_t fresh[5], uint8_t saved[5]);

}  // namespace prtlink
