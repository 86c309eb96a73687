// The items of the document library's print stream, as far as the CUPS backend needs them:
// where one item ends, so that the stream can be handed over in pieces that each end on an
// item boundary, and what kind of item it is.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace prt::cups {

enum class ItemKind {
    Text,         // a byte of text or a control byte other than a form feed
    FormFeed,     // the end of a page
    Transaction,  // ESC @
    PageStart,    // ESC C: the library waits for a sheet
    CodePage,     // ESC O p
    Format,       // the other sequences the printer takes: bold, underline, spacing, ...
    BitImage,     // ESC K / L / Z count M data
    EndOrWrite,   // ESC M, ESC N: looks at the byte after it
    Dropped,      // ESC and any other byte: nothing
};

struct Item {
    ItemKind kind;
    size_t length;  // bytes of the stream it takes
};

// The item at the start of `s`. `complete` is false when `s` ends inside it (then `length`
// is the size of `s`). A bit image whose count is no number is complete at its 'M': the
// library ends the document there.
Item next_item(std::string_view s, bool* complete);

// A piece of the stream handed to the library in one go.
struct Piece {
    size_t begin = 0;
    size_t end = 0;
    bool prints = false;      // holds something that reaches the paper
    bool page_start = false;  // ends with ESC C
    bool complete = true;     // ends on an item boundary (only the last piece may not)
};

// Cuts `s` into pieces: after each transaction start, page start and form feed, and
// wherever a piece has reached `max_piece` bytes at an item boundary. Never right after
// ESC M or ESC N, whose meaning depends on the byte that follows.
std::vector<Piece> split_stream(std::string_view s, size_t max_piece);

}  // namespace prt::cups
