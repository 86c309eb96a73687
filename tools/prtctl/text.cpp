#include "tools/prtctl/text.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstdio>

#include "platform/charset.h"
#include "tools/prtctl/commands.h"

namespace prt::ctl {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& hint = {}) {
    throw Failure{kExitLocal, what, std::nullopt, hint};
}

using Converter = prt::plat::Iconv;

// Where byte `at` of `text` lies: "line 3, column 7" (columns count characters of UTF-8
// text, else bytes).
std::string position(const std::string& text, size_t at, bool utf8) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at && i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if (!utf8 || (c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The character at `at` as "'é' (U+00E9)", decoded from `charset`; its bytes when it
// cannot be decoded.
std::string character(const std::string& text, size_t at, const std::string& charset) {
    Converter to32("UTF-32LE", charset.c_str());
    Converter to8("UTF-8", charset.c_str());
    for (size_t n = 1; n <= 6 && at + n <= text.size() && to32.ok() && to8.ok(); ++n) {
        char in[8];
        text.copy(in, n, at);
        unsigned char out[8] = {};
        char* ip = in;
        char* op = reinterpret_cast<char*>(out);
        size_t il = n, ol = 4;
        ::iconv(to32.get(), nullptr, nullptr, nullptr, nullptr);
        if (::iconv(to32.get(), &ip, &il, &op, &ol) == static_cast<size_t>(-1) || ol != 0) continue;
        const unsigned cp =
            out[0] | out[1] << 8 | out[2] << 16 | static_cast<unsigned>(out[3]) << 24;
        char u8[8] = {};
        ip = in;
        il = n;
        op = u8;
        ol = sizeof u8 - 1;
        ::iconv(to8.get(), nullptr, nullptr, nullptr, nullptr);
        ::iconv(to8.get(), &ip, &il, &op, &ol);
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", cp);
        // Appended piece by piece: prepending to a temporary string makes GCC 12 warn of
        // an overlapping copy that cannot happen (-Wrestrict).
        std::string shown;
        if (cp >= 0x20 && cp != 0x7F) shown.append("'").append(u8).append("' ");
        return shown.append("(").append(code).append(")");
    }
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", static_cast<unsigned char>(text[at]));
    return "byte " + std::string(b);
}

// The character at `at` of `text` in `charset`: its code point and its length in bytes;
// false when the bytes there are no character of the set.
bool decode_one(const std::string& text, size_t at, const std::string& charset, char32_t* cp,
                size_t* len) {
    Converter to32("UTF-32LE", charset.c_str());
    for (size_t n = 1; n <= 6 && at + n <= text.size() && to32.ok(); ++n) {
        char in[8];
        text.copy(in, n, at);
        unsigned char out[8] = {};
        char* ip = in;
        char* op = reinterpret_cast<char*>(out);
        size_t il = n, ol = 4;
        ::iconv(to32.get(), nullptr, nullptr, nullptr, nullptr);
        if (::iconv(to32.get(), &ip, &il, &op, &ol) == static_cast<size_t>(-1) || ol != 0) continue;
        *cp = out[0] | out[1] << 8 | out[2] << 16 | static_cast<char32_t>(out[3]) << 24;
        *len = n;
        return true;
    }
    return false;
}

}  // namespace

std::string locale_charset() {
    std::setlocale(LC_CTYPE, "");
    const char* cs = ::nl_langinfo(CODESET);
    return cs != nullptr && *cs != '\0' ? cs : "ANSI_X3.4-1968";
}

std::string input_charset(const std::string& text, const std::string& locale, std::string* note) {
    note->clear();
    const bool ascii = locale == "ANSI_X3.4-1968" || locale == "ASCII" || locale == "US-ASCII";
    bool beyond = false;
    for (const char c : text) beyond = beyond || static_cast<unsigned char>(c) >= 0x80;
    if (!ascii || !beyond) return locale;
    Converter check("UTF-32LE", "UTF-8");
    char* in = const_cast<char*>(text.data());
    size_t left = text.size();
    char buf[4096];
    while (left > 0 && check.ok()) {
        char* op = buf;
        size_t room = sizeof buf;
        if (::iconv(check.get(), &in, &left, &op, &room) == static_cast<size_t>(-1) && errno != E2BIG)
            return locale;
    }
    if (!check.ok()) return locale;
    *note = "the locale's character set is ASCII (" + locale +
            ") and the input is UTF-8 text: read as UTF-8 (--encoding names another)";
    return "UTF-8";
}

std::string to_code_page(const std::string& input, const std::string& charset, unsigned page) {
    const bool utf8 = charset == "UTF-8" || charset == "utf-8" || charset == "UTF8";
    // The byte-order mark that Windows editors put at the head of a UTF-8 file is no
    // character to print.
    const std::string text = utf8 && input.rfind("\xEF\xBB\xBF", 0) == 0 ? input.substr(3) : input;
    std::string used;
    for (const char* name : prt::plat::code_page_charsets(static_cast<uint16_t>(page))) {
        if (used.empty() && Converter(name, charset.c_str()).ok()) used = name;
    }
    if (used.empty()) {
        if (!Converter("UTF-8", charset.c_str()).ok())
            fail("the character set '" + charset + "' is not known to this system",
                 "--encoding names the input's character set, e.g. UTF-8 or ISO-8859-1");
        fail("this system has no character table of code page " + std::to_string(page),
             "print the bytes as they are (without --text), or choose another code page");
    }
    Converter cd(used.c_str(), charset.c_str());
    // A character the page lacks prints as its transliteration, as the CUPS filter prints it.
    Converter translit((used + "//TRANSLIT").c_str(), "UTF-32LE");
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    char buf[4096];
    char* in = const_cast<char*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        char* op = buf;
        size_t room = sizeof buf;
        const size_t r = ::iconv(cd.get(), &in, &left, &op, &room);
        const int err = errno;
        out.append(buf, static_cast<size_t>(op - buf));
        if (r != static_cast<size_t>(-1) || err == E2BIG) continue;
        const size_t at = static_cast<size_t>(in - text.data());
        // An incomplete character at the end (EINVAL), bytes that its own character set
        // cannot read, or a character the page does not have.
        Converter check("UTF-32LE", charset.c_str());
        char* cin = in;
        size_t cleft = std::min<size_t>(left, 6);
        char cbuf[32];
        char* cop = cbuf;
        size_t croom = sizeof cbuf;
        const bool readable = check.ok() && (::iconv(check.get(), &cin, &cleft, &cop, &croom) !=
                                                 static_cast<size_t>(-1) ||
                                             cop != cbuf);
        if (err == EINVAL || !readable) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(*in));
            fail("the input is not " + charset + " text at " + position(text, at, utf8) +
                     " (byte " + byte + "): nothing was sent",
                 "--encoding names the input's character set; the locale's is " + locale_charset());
        }
        char32_t cp = 0;
        size_t len = 0;
        if (translit.ok() && decode_one(text, at, charset, &cp, &len)) {
            const std::string instead = prt::plat::code_page_char(cp, translit.get());
            if (!instead.empty()) {
                out += instead;
                in += len;
                left -= len;
                continue;
            }
        }
        fail(position(text, at, utf8) + ": " + character(text, at, charset) +
                 " is not in code page " + std::to_string(page) + " (" + used +
                 "): nothing was sent",
             "replace the character, or choose a code page that has it (--code-page)");
    }
    // The printer ends a line with carriage return and line feed.
    std::string lines;
    lines.reserve(out.size() + out.size() / 16);
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) lines += '\r';
        lines += out[i];
    }
    return lines;
}

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v & 0xFFu);
    return b;
}

}  // namespace prt::ctl
