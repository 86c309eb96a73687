// What the print unit put on paper: pages, each a list of characters with their position and
// attributes and the dots of bit images, laid out as the print head moved.
//
// Positions are in printer units, 1/240 inch across (the finest bit-image column) and 1/216
// inch down (the step of ESC 3), from the top left corner of the sheet. A sheet is 8.5 x 11
// inch (2040 x 2376 units). The head starts at the top left with 10 characters an inch
// (24 units a column), 6 lines an inch (36 units) and no attributes.
//
// Movements: CR back to the left edge; LF one line down and back to the left edge (the
// printer's line feed is a new line); FF ends the page; BS one column back; HT to the next
// tab stop, every 8 columns; a line that would not fit below ends the page and starts the
// next one at the top. A page ends at a form feed or when the sheet leaves the printer; a
// page with nothing printed on it is no page.
//
// The right edge: the head cannot print past the sheet. A character whose cell does not fit
// whole within the width, and a dot beyond it, are not put on the page (the page text keeps
// them); the head stops at the edge, so a back space from there returns onto the sheet.
// Lines are never wrapped.
//
// A long-running printer keeps only the last kKeptPages pages that ended; pages_ended()
// counts them all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace prt::emu {

constexpr int kUnitsPerInchX = 240;
constexpr int kUnitsPerInchY = 216;
constexpr int kPageWidth = 2040;     // 8.5 inch
constexpr int kPageHeight = 2376;    // 11 inch
constexpr int kPitch = 24;           // 10 characters an inch
constexpr int kCondensedPitch = 14;  // 17.1 characters an inch
constexpr int kCellHeight = 36;      // a character is 1/6 inch high
constexpr int kDotStep = 3;          // bit-image dots are 1/72 inch apart vertically
constexpr size_t kKeptPages = 64;

struct PrintedChar {
    int x = 0;           // left edge of the character's cell
    int y = 0;           // top of the cell; the cell is kCellHeight high
    int width = kPitch;  // cell width: the pitch, doubled for double width
    char32_t c = 0;
    bool bold = false;  // emphasized or double-strike
    bool underline = false;
    bool double_width = false;
    bool condensed = false;
    bool operator==(const PrintedChar&) const = default;
};

// One dot of a bit image, by its centre.
struct Dot {
    int x = 0;
    int y = 0;
    bool operator==(const Dot&) const = default;
};

struct Page {
    int width = kPageWidth;
    int height = kPageHeight;
    std::vector<PrintedChar> chars;
    std::vector<Dot> dots;
    bool empty() const { return chars.empty() && dots.empty(); }
};

class PageBuilder {
  public:
    // Called with each page as it ends.
    explicit PageBuilder(std::function<void(const Page&)> on_page = {})
        : on_page_(std::move(on_page)) {}

    // Prints `c` at the head and moves one column on; a space only moves.
    void print(char32_t c);
    // BS, HT, CR, LF, FF, SO, SI, DC2, DC4; other bytes do nothing.
    void control(uint8_t b);
    void set_bold(bool on) { bold_ = on; }
    void set_double_strike(bool on) { double_strike_ = on; }
    void set_underline(bool on) { underline_ = on; }
    void set_double_width(bool on) { double_width_ = on; }
    void set_line_spacing(int units) { line_spacing_ = units; }
    // A bit image: one byte a column, most significant bit on top, columns `step` units
    // apart (4 at 60 dpi, 2 at 120 dpi, 1 at 240 dpi); the head moves past it.
    void bit_image(std::span<const uint8_t> columns, int step);
    // The sheet left the printer: the page ends if anything is on it, the head goes to the
    // top left of the next.
    void end_page();
    // Power-on reset: pitch, spacing and attributes back to their defaults.
    void reset_attributes();

    // The last kKeptPages pages that ended, oldest first, and how many ended in all.
    const std::vector<Page>& pages() const { return pages_; }
    uint64_t pages_ended() const { return pages_ended_; }
    const Page& current() const { return page_; }
    int x() const { return x_; }
    int y() const { return y_; }

  private:
    int pitch() const { return condensed_ ? kCondensedPitch : kPitch; }
    bool wide() const { return double_width_ || line_wide_; }
    void new_line();
    // Moves the head `dx` across, no further than the right edge.
    void advance(int dx) { x_ = std::min(x_ + dx, page_.width); }

    std::function<void(const Page&)> on_page_;
    std::vector<Page> pages_;
    uint64_t pages_ended_ = 0;
    Page page_;
    int x_ = 0;
    int y_ = 0;
    int line_spacing_ = kCellHeight;
    bool bold_ = false;
    bool double_strike_ = false;
    bool underline_ = false;
    bool double_width_ = false;  // ESC W
    bool line_wide_ = false;     // SO, to the end of the line
    bool condensed_ = false;
};

}  // namespace prt::emu
