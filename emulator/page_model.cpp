/*
 * Lays out printed output the way the print head moves. PageBuilder keeps the head position, the
 * attributes and the page being filled. print and bit_image place characters and dots at the head
 * and move it on, and control moves the head or switches width and condensed mode. new_line and
 * end_page close the page, moving it into the kept list and calling the page hook.
 */
#include "emulator/page_model.h"

#include <algorithm>

namespace prt::emu {

// Cell width is the pitch (24, or 14 condensed), doubled when wide, so condensed double width is
// 28. At x_ 2028 a 24-wide cell would end at 2052, past 2040, so it is not stored; the head still
// moves and is clamped to 2040.
void PageBuilder::print(char32_t c) {
    const int w = wide() ? 2 * pitch() : pitch();
    if (c != U' ' && x_ + w <= page_.width) {
        page_.chars.push_back(
            PrintedChar{x_, y_, w, c, bold_ || double_strike_, underline_, wide(), condensed_});
    }
    advance(w);
}

void PageBuilder::control(uint8_t b) {
    switch (b) {
        case 0x08:  // BS
            // Steps back one cell of the current width, never below 0; from the clamped edge at
            // 2040 this lands back on the sheet.
            x_ = std::max(0, x_ - (wide() ? 2 : 1) * pitch());
            break;
        case 0x09: {  // HT
            // Stops are every 8 columns of the current pitch, ignoring double width: 192 units at
            // pitch 24. From x 50 the move is (0+1)*192-50 = 142; from exactly 192 it goes on to
            // 384.
            const int stop = 8 * pitch();
            advance((x_ / stop + 1) * stop - x_);
            break;
        }
        case 0x0A:  // LF
            new_line();
            break;
        case 0x0C:  // FF
            end_page();
            break;
        case 0x0D:  // CR
            x_ = 0;
            line_wide_ = false;
            break;
        case 0x0E:  // SO
            line_wide_ = true;
            break;
        case 0x14:  // DC4
            line_wide_ = false;
            break;
        case 0x0F:  // SI
            condensed_ = true;
            break;
        case 0x12:  // DC2
            condensed_ = false;
            break;
        default:
            break;
    }
}

void PageBuilder::new_line() {
    x_ = 0;
    line_wide_ = false;
    y_ += line_spacing_;
    // With the default spacing of 36 the last line starts at 2340, since 2340+36 is not over 2376;
    // the next, at 2376, ends the page.
    if (y_ + kCellHeight > page_.height) {
        end_page();
    }
}

void PageBuilder::bit_image(std::span<const uint8_t> columns, int step) {
    for (const uint8_t col : columns) {
        // The column's dots are centred step/2 units right of the head; bit n lies n*3+1 units
        // below y_. Dots past the edge are dropped, but the head still advances.
        const int x = x_ + step / 2;
        for (int bit = 0; bit < 8 && x < page_.width; ++bit) {
            if (col & (0x80 >> bit)) {
                page_.dots.push_back(Dot{x, y_ + bit * kDotStep + kDotStep / 2});
            }
        }
        advance(step);
    }
}

void PageBuilder::end_page() {
    x_ = 0;
    y_ = 0;
    line_wide_ = false;
    // An empty page is neither kept, counted nor handed to the hook, but the head still returns to
    // the top left.
    if (page_.empty()) return;
    if (pages_.size() == kKeptPages) pages_.erase(pages_.begin());
    pages_.push_back(std::move(page_));
    ++pages_ended_;
    // page_ was moved from, so it is set to a fresh page before the hook runs; the hook sees the
    // kept copy.
    page_ = Page{};
    if (on_page_) on_page_(pages_.back());
}

void PageBuilder::reset_attributes() {
    // Only pitch, spacing and attributes change; the head position and the pages stay.
    line_spacing_ = kCellHeight;
    bold_ = double_strike_ = underline_ = double_width_ = line_wide_ = condensed_ = false;
}

}  // namespace prt::emu
