/*
 * Runs the bytes through a new PrintStream and returns its text.
 */
#include "emulator/page_text.h"

#include "emulator/print_stream.h"

namespace prt::emu {

std::string render_page_text(std::span<const uint8_t> printed) {
    PrintStream s;
    s.feed(printed);
    return s.text();
}

}  // namespace prt::emu
