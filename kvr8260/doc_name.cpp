// The document name as the monitor gets it: from the application's UTF-16 to the locale's
// character set.
//
// The locale is the application's (its LC_CTYPE, for the calling thread) when it chose one;
// an application left in the C locale, as every program starts, gets the one that its
// environment names (LC_ALL, LC_CTYPE, LANG), the user's; where that too is C, UTF-8.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kvr8260/internal.h"

namespace kvr {
namespace {

// The C locale's character set: no choice made.
bool IsPlainAscii(const char* codeset) {
    return codeset == nullptr || *codeset == '\0' || std::strcmp(codeset, "ANSI_X3.4-1968") == 0;
}

std::string LocaleCharset() {
    const char* own = nl_langinfo(CODESET);
    if (!IsPlainAscii(own)) return own;
    std::string charset = "UTF-8";
    const locale_t env = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (env != static_cast<locale_t>(0)) {
        const char* named = nl_langinfo_l(CODESET, env);
        if (!IsPlainAscii(named)) charset = named;
        freelocale(env);
    }
    return charset;
}

// Converts one code point; false when the character set has no such character.
bool ConvertOne(iconv_t cd, uint32_t cp, std::string& out) {
    char in[4] = {static_cast<char>(cp & 0xFF), static_cast<char>((cp >> 8) & 0xFF),
                  static_cast<char>((cp >> 16) & 0xFF), static_cast<char>(cp >> 24)};
    char buf[16];
    char* src = in;
    size_t src_left = sizeof in;
    char* dst = buf;
    size_t dst_left = sizeof buf;
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return false;
    }
    out.assign(buf, sizeof buf - dst_left);
    return true;
}

}  // namespace

std::string MonitorDocumentName(const uint16_t* name, size_t max) {
    std::string out;
    if (name == nullptr) return out;
    iconv_t cd = iconv_open(LocaleCharset().c_str(), "UTF-32LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-8", "UTF-32LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return out;
    std::string one;
    for (size_t i = 0; name[i] != 0; ++i) {
        uint32_t cp = name[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (name[i + 1] - 0xDC00u);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        // A character that the set lacks shows as '?', as the Windows conversion shows it.
        if (!ConvertOne(cd, cp, one)) one.assign(1, '?');
        if (out.size() + one.size() > max) break;
        out += one;
    }
    iconv_close(cd);
    return out;
}

}  // namespace kvr
