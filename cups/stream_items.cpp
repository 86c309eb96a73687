#include "cups/stream_items.h"

#include <cstdint>
#include <cstring>

namespace prt::cups {

namespace {

constexpr char kEsc = 27;
constexpr char kFormFeed = 12;

// The library's reading of a bit image's count text: blanks, an optional sign, decimal
// digits or '$' and hexadecimal digits, nothing else; a negative count is no number.
// Returns the number of data bytes (the count modulo 65536), or -1.
long DataBytes(std::string_view t) {
    size_t i = 0;
    while (i < t.size() && t[i] == ' ') ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (i == t.size()) return -1;
    uint64_t v = 0;
    if (t[i] == '$') {
        if (++i == t.size()) return -1;
        for (; i < t.size(); ++i) {
            const char c = t[i];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return -1;
            v = v * 16 + static_cast<uint64_t>(d);
            if (v > 0xFFFFFFFFu) return -1;
        }
        uint32_t bits = static_cast<uint32_t>(v);
        if (negative) bits = 0u - bits;
        if (static_cast<int32_t>(bits) < 0) return -1;
        return static_cast<long>(bits & 0xFFFFu);
    }
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return -1;
        v = v * 10 + static_cast<uint64_t>(t[i] - '0');
        if (v > 0x80000000u) return -1;
    }
    if ((negative && v != 0) || v > 0x7FFFFFFFu) return -1;
    return static_cast<long>(v & 0xFFFFu);
}

}  // namespace

Item NextItem(std::string_view s, bool* complete) {
    *complete = true;
    if (s.empty()) {
        *complete = false;
        return {ItemKind::Text, 0};
    }
    if (s[0] == kFormFeed) return {ItemKind::FormFeed, 1};
    if (s[0] != kEsc) return {ItemKind::Text, 1};
    if (s.size() < 2) {
        *complete = false;
        return {ItemKind::Dropped, s.size()};
    }
    switch (s[1]) {
        case '-': case '3': case 'I': case 'Q': case 'U': case 'W': case '_': case 'O':
            if (s.size() < 3) {
                *complete = false;
                return {ItemKind::Format, s.size()};
            }
            return {s[1] == 'O' ? ItemKind::CodePage : ItemKind::Format, 3};
        case ':': case 'E': case 'F': case 'G': case 'H':
            return {ItemKind::Format, 2};
        case '@':
            return {ItemKind::Transaction, 2};
        case 'C':
            return {ItemKind::PageStart, 2};
        case 'M': case 'N':
            return {ItemKind::EndOrWrite, 2};
        case 'K': case 'L': case 'Z': {
            const void* m = s.size() > 2 ? std::memchr(s.data() + 2, 'M', s.size() - 2) : nullptr;
            if (m == nullptr) {
                *complete = false;
                return {ItemKind::BitImage, s.size()};
            }
            const size_t at = static_cast<size_t>(static_cast<const char*>(m) - s.data());
            const long data = DataBytes(s.substr(2, at - 2));
            if (data < 0) return {ItemKind::BitImage, at + 1};
            const size_t length = at + 1 + static_cast<size_t>(data);
            if (length > s.size()) {
                *complete = false;
                return {ItemKind::BitImage, s.size()};
            }
            return {ItemKind::BitImage, length};
        }
        default:
            return {ItemKind::Dropped, 2};
    }
}

std::vector<Piece> SplitStream(std::string_view s, size_t max_piece) {
    std::vector<Piece> pieces;
    Piece piece;
    size_t at = 0;
    while (at < s.size()) {
        bool complete = true;
        const Item item = NextItem(s.substr(at), &complete);
        at += item.length;
        piece.end = at;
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
    if (piece.end > piece.begin) pieces.push_back(piece);
    return pieces;
}

}  // namespace prt::cups
