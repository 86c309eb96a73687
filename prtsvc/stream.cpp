// The print stream's grammar, without I/O: what an item is and how long, and the reading of
// a bit image's count text. The document library interprets the stream with it, and the
// CUPS backend cuts the stream into pieces with it.
#include <cstdint>
#include <cstring>

#include "prtsvc.h"

extern "C" {

int prtsvc_escape_kind(uint8_t letter, size_t* head) {
    size_t n = 2;
    int kind = PRTSVC_ITEM_DROPPED;
    switch (letter) {
        case '-': case '3': case 'I': case 'Q': case 'U': case 'W': case '_':
            kind = PRTSVC_ITEM_FORMAT;
            n = 3;
            break;
        case 'O':
            kind = PRTSVC_ITEM_CODE_PAGE;
            n = 3;
            break;
        case ':': case 'E': case 'F': case 'G': case 'H':
            kind = PRTSVC_ITEM_FORMAT;
            break;
        case '@':
            kind = PRTSVC_ITEM_TRANSACTION;
            break;
        case 'C':
            kind = PRTSVC_ITEM_PAGE_START;
            break;
        case 'M': case 'N':
            kind = PRTSVC_ITEM_END_OR_WRITE;
            break;
        case 'K': case 'L': case 'Z':
            kind = PRTSVC_ITEM_BIT_IMAGE;
            n = 0;
            break;
        default:
            break;
    }
    if (head != nullptr) *head = n;
    return kind;
}

// Leading blanks, a sign, then decimal digits or '$' and hexadecimal digits, nothing after
// them. Negative counts are refused as well: a bit image cannot carry fewer than no bytes.
int prtsvc_parse_count(const uint8_t* s, size_t n, int32_t* out) {
    if (s == nullptr && n != 0) return 0;
    size_t i = 0;
    while (i < n && s[i] == ' ') ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == n) return 0;
    uint64_t v = 0;
    if (s[i] == '$') {
        if (++i == n) return 0;
        for (; i < n; ++i) {
            const uint8_t c = s[i];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return 0;
            v = v * 16 + static_cast<uint64_t>(d);
            if (v > 0xFFFFFFFFu) return 0;
        }
        // Hexadecimal takes all 32 bits, and the sign negates in 32 bits as well: $80000000
        // and above are negative, and so is -$80000000.
        uint32_t bits = static_cast<uint32_t>(v);
        if (negative) bits = 0u - bits;
        const int32_t value = static_cast<int32_t>(bits);
        if (value < 0) return 0;
        if (out != nullptr) *out = value;
        return 1;
    }
    for (; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return 0;
        v = v * 10 + (s[i] - '0');
        if (v > 0x80000000u) return 0;
    }
    if (negative && v != 0) return 0;
    if (v > 0x7FFFFFFFu) return 0;
    if (out != nullptr) *out = static_cast<int32_t>(v);
    return 1;
}

int prtsvc_next_item(const uint8_t* s, size_t n, prtsvc_item* out) {
    prtsvc_item item{};
    item.kind = PRTSVC_ITEM_TEXT;
    item.complete = 1;
    item.count = -1;
    if (n == 0 || s == nullptr) {
        item.complete = 0;
    } else if (s[0] == 12) {
        item.kind = PRTSVC_ITEM_FORM_FEED;
        item.length = 1;
    } else if (s[0] != 27) {
        item.length = 1;
    } else if (n < 2) {
        item.kind = PRTSVC_ITEM_DROPPED;
        item.length = n;
        item.complete = 0;
    } else {
        size_t head = 0;
        item.kind = prtsvc_escape_kind(s[1], &head);
        if (item.kind != PRTSVC_ITEM_BIT_IMAGE) {
            item.length = head <= n ? head : n;
            item.complete = head <= n;
        } else {
            const void* m = n > 2 ? std::memchr(s + 2, 'M', n - 2) : nullptr;
            if (m == nullptr) {
                item.length = n;
                item.complete = 0;
            } else {
                const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(m) - s);
                item.count_end = at;
                int32_t count = 0;
                if (!prtsvc_parse_count(s + 2, at - 2, &count)) {
                    // No number: the item ends at its 'M' (the library ends the document).
                    item.length = at + 1;
                } else {
                    item.count = count;
                    const size_t length = at + 1 + (static_cast<uint32_t>(count) & 0xFFFFu);
                    item.complete = length <= n;
                    item.length = length <= n ? length : n;
                }
            }
        }
    }
    if (out != nullptr) *out = item;
    return item.complete;
}

}  // extern "C"
