// Plain text as a print stream of the document library: converted from the job's character
// set to the printer's code page, laid out in lines and pages, each page started with a
// page start (the library waits for a sheet there) and ended with a form feed.
#pragma once

#include <string>
#include <string_view>

namespace prt::cups {

struct TextLayout {
    int lines_per_page = 63;
    int columns = 80;
    int code_page = 850;      // 437, 850 or 855: the code pages the stream can select
    int lines_per_inch = 6;   // 6 or 8
    int copies = 1;
    bool wrap = true;         // a long line goes on in the next one; else it is cut
    std::string charset = "utf-8";
};

// The code page's parameter of ESC O, or -1 when the stream cannot select it.
int code_page_parameter(int code_page);

// The print stream for `text`; false with `error` set for a character set or code page
// that cannot be converted. Characters the code page lacks print as their nearest
// transliteration or '?'; control characters other than line ends, tabs and form feeds
// are dropped, so that nothing in the text is taken as a command.
bool text_to_stream(std::string_view text, const TextLayout& layout, std::string* stream,
                    std::string* error);

}  // namespace prt::cups
