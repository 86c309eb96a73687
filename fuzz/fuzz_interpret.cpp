// The document library's print stream interpreter, through its exports (KVR8260StartDoc,
// KVR8260Print, KVR8260EndDoc), with the driver calls faked (fake_prtapi.h) and the prompts
// answered, both from a script in the input.
//
// Input: a settings byte (OutLimit, UseBuffer, ShowMessages), a byte that decides how the
// stream is cut into blocks, a 16-bit length and that many script bytes, then operations
// that build the print stream: raw bytes, text runs, escape sequences, bit images with
// count texts of every form, form feeds, and repeats that make streams longer than the
// input window.
//
// Checks, beyond "no crash":
// - The same driver calls, with the same bytes written, and the same prompts, whatever the
//   block sizes: the stream in blocks of the window's size and in pieces of every size, up
//   to the point where the document ends (its first error, or the end and close of the
//   transaction), and the same first error. Streams run to twice the window, so that the
//   window fills and items are interpreted while blocks still arrive. Where an item is
//   longer than the window (a bit image) only the checks below apply: it goes out in
//   parts whose bounds depend on the blocks.
// - No more bytes reach the printer than the stream had: every item's output is at most
//   the item (a bit image's count text of one or more digits and its M become the two
//   count bytes), and nothing is written twice.
// - No write is empty, and every write goes to the print unit.
// - Bit images written by themselves (UseBuffer off) are ESC, the letter, the count's low
//   two bytes and the count's low 16 bits of data, for every form of count text the
//   run time reads (blanks, a sign, $ and hexadecimal digits); a count text that is no
//   number ends the document with its error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fake_prtapi.h"
#include "fuzz/scratch_dir.h"
#include "kvr8260.h"
#include "kvr8260/internal.h"

namespace {

using prt::fuzz::DriverCall;
using prt::fuzz::fatal;
using prt::fuzz::g_fake;

constexpr size_t kMaxStream = 1u << 15;  // two windows

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_interpret: %s\n", what);
        std::abort();
    }
}

// Input reader.
struct In {
    const uint8_t* p;
    const uint8_t* end;
    bool more() const { return p < end; }
    uint8_t byte() { return more() ? *p++ : 0; }
};

// The prompts go into the same record as the driver calls, in order; their answers come
// from the script. "Application Error" boxes are the errors that ended a call: recorded
// by their message, without the first line (it names a code address).
int answer_prompt(const char* caption, const char* text, int buttons, int, void*) {
    const std::string c(caption), t(text);
    if (c == "Application Error") {
        const size_t nl = t.find('\n');
        const std::string message = nl == std::string::npos ? t : t.substr(nl + 1);
        g_fake.calls.push_back({"Error", std::vector<uint8_t>(message.begin(), message.end()), 0});
        return KVR8260_ANSWER_OK;
    }
    const std::string all = c + "|" + t;
    g_fake.calls.push_back({"Prompt", std::vector<uint8_t>(all.begin(), all.end()),
                            static_cast<uint16_t>(buttons)});
    // Used up: go on at a status (Yes, OK), but cancel a paper wait, which would ask
    // again for ever without a transaction (its status query refused, no sheet seen).
    if (g_fake.used_up()) {
        return buttons == KVR8260_BUTTONS_YES_NO     ? KVR8260_ANSWER_YES
               : buttons == KVR8260_BUTTONS_OK_CANCEL ? KVR8260_ANSWER_CANCEL
                                                      : KVR8260_ANSWER_OK;
    }
    static constexpr int kAnswers[] = {KVR8260_ANSWER_OK, KVR8260_ANSWER_CANCEL,
                                       KVR8260_ANSWER_YES, KVR8260_ANSWER_NO, 0, 99};
    return kAnswers[g_fake.next() % 6];
}

struct Settings {
    int32_t out_limit;
    bool use_buffer;
    bool show_messages;
};

// One document: the stream in blocks of the sizes `cut` gives. Returns the record.
template <typename Cut>
std::vector<DriverCall> print(const std::vector<uint8_t>& stream, const Settings& s,
                              const uint8_t* script, size_t script_size, Cut cut) {
    g_fake.begin(script, script_size);
    static const uint16_t kName[] = {'f', 'u', 'z', 'z', 0};
    void* doc = KVR8260StartDoc(kName);
    if (doc == nullptr) return g_fake.calls;
    // The settings file is not read here (none exists): the input chooses them.
    static_cast<kvr::TKVR8260Data*>(doc)->OutLimit = s.out_limit;
    kvr::g_switches.UseBuffer = s.use_buffer;
    kvr::g_switches.ShowMessages = s.show_messages;
    kvr::g_switches.ShowExceptionMessages = true;
    for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min(cut(), stream.size() - at);
        KVR8260Print(doc, stream.data() + at, static_cast<int32_t>(n));
        at += n;
    }
    KVR8260EndDoc(doc);
    return g_fake.calls;
}

// Where the document has ended: its first error, or the end of the transaction right
// before the handle is closed (by KVR8260EndDoc, or by a KVR8260Print that failed).
size_t ending(const std::vector<DriverCall>& calls) {
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].what == "Error" || calls[i].what == "PrtCloseDevice") return i;
        if (calls[i].what == "PrtEndTrans" && i + 1 < calls.size() &&
            calls[i + 1].what == "PrtCloseDevice") {
            return i;
        }
    }
    return calls.size();
}

const DriverCall* first_error(const std::vector<DriverCall>& calls) {
    for (const auto& c : calls) {
        if (c.what == "Error") return &c;
    }
    return nullptr;
}

void check_writes(const std::vector<DriverCall>& calls, size_t stream_size) {
    size_t accepted = 0;
    for (const auto& c : calls) {
        if (c.what != "PrtWriteDevice") continue;
        check(c.bytes.size() > 1, "an empty write");
        check(c.bytes[0] == 1, "a write to another unit than the print unit");
        if (!fatal(c.code)) accepted += c.bytes.size() - 1;
    }
    check(accepted <= stream_size, "more bytes reached the printer than the stream had");
}

// The length of the longest item of the stream language in `s`, or SIZE_MAX when a bit
// image's count text is one whose value this does not know (then every item may be long).
// Bit images take their count's low 16 bits of data; a count text that is no number ends
// its item at the M.
size_t longest_item(const std::vector<uint8_t>& s) {
    size_t longest = 0;
    for (size_t i = 0; i < s.size();) {
        size_t n = 1;
        if (s[i] == 27 && i + 1 < s.size()) {
            const uint8_t letter = s[i + 1];
            n = std::strchr("-3IQUW_O", letter) != nullptr && letter != 0 ? 3 : 2;
            if (letter == 'K' || letter == 'L' || letter == 'Z') {
                size_t m = i + 2;
                while (m < s.size() && s[m] != 'M') ++m;
                std::string count(s.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                  s.begin() + static_cast<std::ptrdiff_t>(m));
                size_t b = count.find_first_not_of(' ');
                if (b != std::string::npos && count[b] == '+') ++b;
                const std::string digits = b == std::string::npos ? "" : count.substr(b);
                uint64_t v = 0;
                bool number = !digits.empty() && digits.size() <= 9;
                for (const char c : digits) number = number && c >= '0' && c <= '9';
                if (number) {
                    v = std::stoull(digits);
                } else if (digits.size() > 1 && digits.size() <= 8 && digits[0] == '$' &&
                           digits.find_first_not_of("0123456789abcdefABCDEF", 1) ==
                               std::string::npos) {
                    v = std::stoull(digits.substr(1), nullptr, 16);
                    number = v <= 0x7FFFFFFF;
                } else if (!digits.empty() && digits.find_first_not_of("0123456789$abcdefABCDEF") ==
                                                  std::string::npos) {
                    return SIZE_MAX;  // a long decimal or hexadecimal count: not known here
                }
                n = m + 1 - i + (number ? (v & 0xFFFF) : 0);
            }
        }
        longest = std::max(longest, n);
        i += n;
    }
    return longest;
}

bool same(const DriverCall& a, const DriverCall& b) {
    return a.what == b.what && a.bytes == b.bytes && a.code == b.code;
}

// A stream, and what its bit images must become when each is written by itself (UseBuffer
// off): ESC, the letter, the count's low two bytes, and the count's low 16 bits of data.
// Only for a clean stream: one whose items are all made by the operations below, without
// raw bytes or parameters that could take the next item's first bytes.
struct Stream {
    std::vector<uint8_t> bytes;
    bool clean = true;
    std::vector<std::vector<uint8_t>> images;  // as written, in order, up to a bad count
    bool bad_count = false;                    // a count text that is no number follows them
};

// The stream from the building operations.
Stream build(In& in) {
    static constexpr uint8_t kLetters[] = {'-', '3', 'I', 'Q', 'U', 'W', '_', ':', 'E', 'F',
                                           'G', 'H', '@', 'C', 'O', 'M', 'N', 'A', 27,  'K'};
    Stream st;
    std::vector<uint8_t>& s = st.bytes;
    // The last building operation's bytes (a repeat is not one): a repeat copies them,
    // not the copies an earlier repeat made, so that each copy is one more image.
    size_t last = 0, last_end = 0;
    std::optional<std::vector<uint8_t>> last_image;  // the last operation's image, if any
    bool last_bad = false;
    const auto add_image = [&](const std::optional<std::vector<uint8_t>>& image, bool bad) {
        if (st.bad_count) return;
        if (bad) st.bad_count = true;
        else if (image) st.images.push_back(*image);
    };
    while (in.more() && s.size() < kMaxStream) {
        const uint8_t op = in.byte();
        const size_t from = s.size();
        std::optional<std::vector<uint8_t>> image;
        bool bad = false;
        switch (op % 8) {
            case 0:
            case 1:
            case 2:  // raw bytes
                st.clean = false;
                for (uint8_t n = in.byte(); n > 0 && in.more(); --n) s.push_back(in.byte());
                break;
            case 3: {  // a bit image
                const uint8_t letter = "KLZ"[in.byte() % 3];
                const uint8_t form = in.byte();
                size_t len = in.byte();
                if (form & 0x80) len = len * 97 + in.byte();  // up to about 25000
                std::string count;
                switch (form % 8) {
                    case 0: count = std::to_string(len); break;
                    case 1: count = "  " + std::to_string(len); break;
                    case 2: count = "+" + std::to_string(len); break;
                    case 3: {
                        char hex[16];
                        std::snprintf(hex, sizeof hex, "$%zX", len);
                        count = hex;
                        break;
                    }
                    case 4: count = std::to_string(len + 65536); break;  // the low 16 bits
                    case 5: count = "-" + std::to_string(len); break;
                    case 6: count = std::to_string(len) + "x"; break;
                    default: count.clear(); break;
                }
                s.push_back(27);
                s.push_back(letter);
                s.insert(s.end(), count.begin(), count.end());
                s.push_back('M');
                const uint8_t fill = in.byte();
                const size_t data_at = s.size();
                for (size_t i = 0; i < len && s.size() < kMaxStream; ++i) {
                    s.push_back(static_cast<uint8_t>(fill + i));
                }
                const int f = form % 8;
                bad = f == 6 || f == 7 || (f == 5 && len != 0);
                if (!bad) {
                    const size_t n = f == 4 ? len + 65536 : len;
                    image = std::vector<uint8_t>{27, letter, static_cast<uint8_t>(n & 0xFF),
                                                 static_cast<uint8_t>((n >> 8) & 0xFF)};
                    image->insert(image->end(), s.begin() + static_cast<std::ptrdiff_t>(data_at),
                                  s.end());
                }
                add_image(image, bad);
                break;
            }
            case 4: {  // an escape sequence with a parameter byte
                const uint8_t letter = kLetters[in.byte() % sizeof kLetters];
                const uint8_t p = in.byte();
                // ESC ESC and ESC K take what follows; so does a parameter ESC.
                if (letter == 27 || letter == 'K' || p == 27) st.clean = false;
                s.push_back(27);
                s.push_back(letter);
                s.push_back(p);
                break;
            }
            case 5: {  // the last operation's bytes again, up to 64 times
                const std::vector<uint8_t> again(s.begin() + static_cast<std::ptrdiff_t>(last),
                                                 s.begin() + static_cast<std::ptrdiff_t>(last_end));
                for (uint8_t n = in.byte() % 64; n > 0 && s.size() < kMaxStream; --n) {
                    s.insert(s.end(), again.begin(), again.end());
                    add_image(last_image, last_bad);
                }
                break;
            }
            case 6:  // a text run
                for (size_t n = 1 + in.byte() * 4u; n > 0; --n) {
                    s.push_back(static_cast<uint8_t>('a' + n % 26));
                }
                break;
            default:
                s.push_back(12);
                break;
        }
        if (op % 8 != 5) {
            last = from;
            last_end = s.size();
            last_image = image;
            last_bad = bad;
        }
    }
    // A stream cut at its limit may end inside an image.
    if (s.size() >= kMaxStream) st.clean = false;
    if (s.size() > kMaxStream) s.resize(kMaxStream);
    return st;
}

// Clean streams written with UseBuffer off whose images fit into the window: the bit
// images the printer got, in order, are
// the ones the stream holds, as far as the document went; all of them, and the error of a
// bad count after them, when nothing stopped it before (no prompt, error or refused call).
void check_images(const Stream& st, const std::vector<DriverCall>& calls) {
    std::vector<std::vector<uint8_t>> got;
    bool smooth = true;
    bool count_error = false;
    const size_t end = ending(calls);
    for (size_t i = 0; i < end; ++i) {
        const DriverCall& c = calls[i];
        if (c.what == "Prompt" || fatal(c.code)) smooth = false;
        if (c.what == "PrtWriteDevice" && c.bytes.size() >= 3 && c.bytes[1] == 27 &&
            (c.bytes[2] == 'K' || c.bytes[2] == 'L' || c.bytes[2] == 'Z')) {
            got.emplace_back(c.bytes.begin() + 1, c.bytes.end());
        }
    }
    if (const DriverCall* e = first_error(calls)) {
        const std::string m(e->bytes.begin(), e->bytes.end());
        count_error = m.find("is not a valid integer value") != std::string::npos;
        smooth = smooth && count_error;
    }
    check(got.size() <= st.images.size() &&
              std::equal(got.begin(), got.end(), st.images.begin()),
          "a bit image written otherwise than its count says");
    if (smooth) {
        check(got.size() == st.images.size(), "a bit image of the stream was not written");
        check(count_error == st.bad_count, "a bad count text not reported, or a good one refused");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The library looks for its settings file, the registry and the monitor here: there
    // are none, so no monitor is started or reached.
    const std::string dir = prt::fuzz::make_scratch_dir("fuzz-interpret");
    ::setenv("PRT_NAMESPACE", "fuzzinterpret", 1);
    ::setenv("PRT_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("PRT_STATE_DIR", (dir + "/state").c_str(), 1);
    ::setenv("PRT_CONFIG_DIR", dir.c_str(), 1);
    ::unsetenv("KVR8260_PROMPT");
    KVR8260SetPromptHandler(&answer_prompt, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    In in{data, data + size};
    const uint8_t set = in.byte();
    static constexpr int32_t kLimits[] = {256, 0, 1, 3, 16, 100, 257, -5};
    const Settings settings{kLimits[set & 7], (set & 8) == 0, (set & 16) == 0};
    uint32_t cut_state = in.byte();
    const size_t script_size =
        std::min<size_t>(in.byte() | (in.byte() << 8), static_cast<size_t>(in.end - in.p));
    const uint8_t* script = in.p;
    in.p += script_size;
    const Stream built = build(in);
    const std::vector<uint8_t>& stream = built.bytes;

    const size_t window = kvr::kInBufSize;
    const auto whole = print(stream, settings, script, script_size, [&] { return window; });
    // Pieces of 1 to 4096 bytes, mostly small.
    const auto pieces = print(stream, settings, script, script_size, [&] {
        cut_state = cut_state * 1103515245u + 12345u;
        const uint32_t r = cut_state >> 16;
        return static_cast<size_t>(1 + ((r & 0x100) ? r % 4096 : r % 17));
    });

    check_writes(whole, stream.size());
    check_writes(pieces, stream.size());
    // A bit image longer than the window goes out in parts.
    const bool items_fit = longest_item(stream) <= window;
    if (built.clean && !settings.use_buffer && items_fit) check_images(built, whole);
    // Interpretation waits until the window is full, so the blocks matter only for longer
    // streams; there the calls are the same as long as every item fits into the window.
    if (items_fit) {
        const size_t end_w = ending(whole), end_p = ending(pieces);
        const size_t n = std::min(end_w, end_p);
        for (size_t i = 0; i < n; ++i) {
            check(same(whole[i], pieces[i]), "the driver calls depend on the block sizes");
        }
        check(end_w == end_p, "the document ends at another point when cut into pieces");
        const DriverCall* ew = first_error(whole);
        const DriverCall* ep = first_error(pieces);
        check((ew == nullptr) == (ep == nullptr) && (ew == nullptr || ew->bytes == ep->bytes),
              "the document ends with another error when cut into pieces");
    }
    return 0;
}
