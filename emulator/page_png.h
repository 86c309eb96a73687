// Pictures of printed pages: white paper, the characters in DejaVu Sans Mono at the pitch and
// line spacing they were printed with (bold, underlined, double width drawn twice as wide),
// bit-image dots as small filled squares, at kRenderDpi dots an inch.
//
// cairo and fontconfig keep caches for the life of the process; release_render_caches()
// frees them, for a program or test that wants a clean leak report at its end. Rendering
// after it works again (the caches are built anew).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/page_model.h"

namespace prt::emu {

constexpr int kRenderDpi = 100;

// A rendered page: 8-bit grey, 0 black, 255 white, row after row.
struct PageImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> grey;
    uint8_t at(int x, int y) const { return grey[static_cast<size_t>(y) * width + x]; }
};

// Pixel size of a page in the picture.
int render_width(const Page& page);
int render_height(const Page& page);

PageImage render_page(const Page& page);
// Writes the page as a PNG file; false with the reason in `error` when it cannot.
bool write_page_png(const Page& page, const std::string& path, std::string* error = nullptr);

void release_render_caches();

}  // namespace prt::emu
