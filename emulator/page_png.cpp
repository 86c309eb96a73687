#include "emulator/page_png.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "emulator/codepage.h"

namespace prt::emu {
namespace {

constexpr const char* kFace = "DejaVu Sans Mono";
constexpr double kPxX = double(kRenderDpi) / kUnitsPerInchX;  // pixels a unit across
constexpr double kPxY = double(kRenderDpi) / kUnitsPerInchY;  // pixels a unit down

// The glyph advance of the face at size 1 (a monospace face has one for all glyphs),
// measured large so that rounding to whole pixels does not matter.
double advance_of_face(cairo_t* cr) {
    cairo_set_font_size(cr, 1000.0);
    cairo_text_extents_t e;
    cairo_text_extents(cr, "M", &e);
    return e.x_advance > 0 ? e.x_advance / 1000.0 : 0.6;
}

void draw(cairo_t* cr, const Page& page) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);

    const double cell_h = kCellHeight * kPxY;
    for (const bool bold : {false, true}) {
        cairo_select_font_face(cr, kFace, CAIRO_FONT_SLANT_NORMAL,
                               bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
        const double advance = advance_of_face(cr);
        for (const PrintedChar& ch : page.chars) {
            if (ch.bold != bold) continue;
            const double x = ch.x * kPxX, top = ch.y * kPxY, w = ch.width * kPxX;
            // The glyph fills its cell: its advance is the cell width, its height 0.9 of the
            // line, so condensed and double-width characters are scaled across only.
            cairo_matrix_t m;
            cairo_matrix_init_scale(&m, w / advance, cell_h * 0.9);
            cairo_set_font_matrix(cr, &m);
            std::string utf8;
            append_utf8(utf8, ch.c);
            cairo_move_to(cr, x, top + cell_h * 0.78);
            cairo_show_text(cr, utf8.c_str());
            if (ch.underline) {
                cairo_rectangle(cr, x, top + cell_h * 0.9, w, std::max(1.0, kPxY * 2));
                cairo_fill(cr);
            }
        }
    }
    const double side = std::max(1.0, kRenderDpi / 72.0);
    for (const Dot& d : page.dots) {
        cairo_rectangle(cr, d.x * kPxX - side / 2, d.y * kPxY - side / 2, side, side);
    }
    cairo_fill(cr);
}

// A surface with the page drawn on it; null when cairo fails.
cairo_surface_t* draw_page(const Page& page) {
    cairo_surface_t* s =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, render_width(page), render_height(page));
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    cairo_t* cr = cairo_create(s);
    draw(cr, page);
    const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_flush(s);
    if (!ok) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    return s;
}

}  // namespace

int render_width(const Page& page) {
    return static_cast<int>(std::lround(page.width * kPxX));
}
int render_height(const Page& page) {
    return static_cast<int>(std::lround(page.height * kPxY));
}

PageImage render_page(const Page& page) {
    PageImage img;
    cairo_surface_t* s = draw_page(page);
    if (!s) return img;
    img.width = cairo_image_surface_get_width(s);
    img.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const uint8_t* data = cairo_image_surface_get_data(s);
    img.grey.resize(static_cast<size_t>(img.width) * img.height);
    for (int y = 0; y < img.height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < img.width; ++x) {
            const uint32_t p = row[x];
            // Black text on white: the mean of the three channels is the grey.
            img.grey[static_cast<size_t>(y) * img.width + x] =
                static_cast<uint8_t>(((p >> 16 & 0xFF) + (p >> 8 & 0xFF) + (p & 0xFF)) / 3);
        }
    }
    cairo_surface_destroy(s);
    return img;
}

bool write_page_png(const Page& page, const std::string& path, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = path + ": " + why;
        return false;
    };
    // The file is opened here, not by cairo, so that a failure tells the system's reason.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return fail(std::strerror(errno));
    cairo_surface_t* s = draw_page(page);
    if (!s) {
        std::fclose(f);
        std::remove(path.c_str());
        return fail("cannot draw the page");
    }
    int write_errno = 0;
    struct Out {
        FILE* f;
        int* err;
    } out{f, &write_errno};
    const cairo_status_t st = cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
            auto* o = static_cast<Out*>(closure);
            if (std::fwrite(data, 1, length, o->f) == length) return CAIRO_STATUS_SUCCESS;
            *o->err = errno;
            return CAIRO_STATUS_WRITE_ERROR;
        },
        &out);
    cairo_surface_destroy(s);
    if (std::fclose(f) != 0 && write_errno == 0) write_errno = errno;
    if (st != CAIRO_STATUS_SUCCESS || write_errno != 0) {
        std::remove(path.c_str());
        return fail(write_errno != 0 ? std::strerror(write_errno) : cairo_status_to_string(st));
    }
    return true;
}

void release_render_caches() {
    cairo_debug_reset_static_data();
    FcFini();
}

}  // namespace prt::emu
