/*
 * Walks the library's print stream one item at a time with libprtsvc's tokenizer and groups the
 * items into pieces. next_item maps the tokenizer's numeric kind to an ItemKind. split_stream
 * calls next_item at each offset and marks a piece as printing when it holds text, form feeds,
 * format items, bit images or ESC M/N. It closes the piece at the boundaries the header names.
 */
#include "cups/stream_items.h"

#include <cstdint>
#include <iterator>

#include "prtsvc.h"

namespace prt::cups {

Item next_item(std::string_view s, bool* complete) {
    // The grammar is libprtsvc's, the one the document library interprets with.
    prtsvc_item item{};
    *complete = prtsvc_next_item(reinterpret_cast<const uint8_t*>(s.data()), s.size(), &item) != 0;
    // The tokenizer's kind numbers index this table in order; a number outside it, negative ones
    // included, becomes Dropped.
    static constexpr ItemKind kKinds[] = {
        ItemKind::Text,   ItemKind::FormFeed, ItemKind::Transaction, ItemKind::PageStart,
        ItemKind::CodePage, ItemKind::Format, ItemKind::BitImage,    ItemKind::EndOrWrite,
        ItemKind::Dropped};
    const bool known = item.kind >= 0 && item.kind < static_cast<int>(std::size(kKinds));
    return {known ? kKinds[item.kind] : ItemKind::Dropped, item.length};
}

std::vector<Piece> split_stream(std::string_view s, size_t max_piece) {
    std::vector<Piece> pieces;
    Piece piece;
    size_t at = 0;
    while (at < s.size()) {
        bool complete = true;
        const Item item = next_item(s.substr(at), &complete);
        at += item.length;
        piece.end = at;
        // An item cut off by the end of `s` ends the walk: the piece takes the rest of `s` and is
        // marked incomplete.
        if (!complete) {
            piece.complete = false;
            break;
        }
        switch (item.kind) {
            case ItemKind::Text: case ItemKind::FormFeed: case ItemKind::Format:
            case ItemKind::BitImage: case ItemKind::EndOrWrite:
                piece.prints = true;
                break;
            default:
                break;
        }
        const bool boundary = item.kind == ItemKind::Transaction ||
                              item.kind == ItemKind::PageStart ||
                              item.kind == ItemKind::FormFeed ||
                              (item.kind != ItemKind::EndOrWrite && piece.end - piece.begin >= max_piece);
        if (boundary) {
            piece.page_start = item.kind == ItemKind::PageStart;
            pieces.push_back(piece);
            piece = Piece{};
            piece.begin = at;
        }
    }
    // A trailing piece that reached no boundary is still kept, complete or not; an empty stream
    // yields no pieces.
    if (piece.end > piece.begin) pieces.push_back(piece);
    return pieces;
}

}  // namespace prt::cups
