// What the document library makes of the output of the KVR8260_PROMPT program, the answer
// to a box (ProgramAnswer).
//
// Input: a byte for the box's buttons and the form of the output, then the output, or the
// blanks and the case of a button word around which it is built.
//
// Checks: the answer is always one of the box's buttons; output that is a button word of
// the box, in any case, with any blanks (space, tab, CR, LF, VT, FF) before and after it,
// answers with that button; any other output gives the answer that ends the document (OK
// for an OK box, Cancel, No).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kvr8260.h"
#include "kvr8260/internal.h"

namespace {

constexpr int kButtons[] = {KVR8260_BUTTONS_OK, KVR8260_BUTTONS_OK_CANCEL, KVR8260_BUTTONS_YES_NO};

struct Word {
    const char* text;
    int answer;
};
constexpr Word kWords[] = {{"OK", KVR8260_ANSWER_OK},
                           {"Cancel", KVR8260_ANSWER_CANCEL},
                           {"Yes", KVR8260_ANSWER_YES},
                           {"No", KVR8260_ANSWER_NO}};

bool is_button(int buttons, int answer) {
    switch (buttons) {
        case KVR8260_BUTTONS_OK_CANCEL:
            return answer == KVR8260_ANSWER_OK || answer == KVR8260_ANSWER_CANCEL;
        case KVR8260_BUTTONS_YES_NO:
            return answer == KVR8260_ANSWER_YES || answer == KVR8260_ANSWER_NO;
        default:
            return answer == KVR8260_ANSWER_OK;
    }
}

int ending(int buttons) {
    return buttons == KVR8260_BUTTONS_OK_CANCEL ? KVR8260_ANSWER_CANCEL
           : buttons == KVR8260_BUTTONS_YES_NO  ? KVR8260_ANSWER_NO
                                                : KVR8260_ANSWER_OK;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The button word the output is, if any (0 otherwise).
int word_of(const std::string& out) {
    size_t b = 0, e = out.size();
    while (b < e && blank(out[b])) ++b;
    while (e > b && blank(out[e - 1])) --e;
    const std::string core = out.substr(b, e - b);
    for (const Word& w : kWords) {
        const std::string t = w.text;
        if (core.size() != t.size()) continue;
        bool same = true;
        for (size_t i = 0; i < t.size(); ++i) {
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
            same = same && lower(core[i]) == lower(t[i]);
        }
        if (same) return w.answer;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t how = data[0];
    const int buttons = kButtons[how % 3];
    std::string out;
    if (how & 0x80) {
        // Built: blanks, a word in the case of the input's bits, blanks.
        static const char kBlanks[] = " \t\r\n\v\f";
        size_t i = 1;
        const uint8_t pre = i < size ? data[i++] : 0;
        for (int k = 0; k < pre % 4; ++k) out += kBlanks[(pre >> (2 + k)) % 6];
        const Word& w = kWords[(how >> 2) % 4];
        for (const char* c = w.text; *c; ++c) {
            const uint8_t bit = i < size ? data[i++] : 0;
            out += (bit & 1) ? char(*c ^ 0x20) : *c;
        }
        out.append(reinterpret_cast<const char*>(data) + std::min(i, size), size - std::min(i, size));
    } else {
        out.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    const int answer = kvr::ProgramAnswer(out, buttons);
    const int named = word_of(out);
    const int want = named != 0 && is_button(buttons, named) ? named : ending(buttons);
    if (!is_button(buttons, answer) || answer != want) {
        std::fprintf(stderr, "fuzz_prompt_answer: buttons %d, output [%s]: answer %d, want %d\n",
                     buttons, out.c_str(), answer, want);
        std::abort();
    }
    return 0;
}
