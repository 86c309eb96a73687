// texttoprtlink: the CUPS filter from plain text to the document library's print stream.
//
//   texttoprtlink job user title copies options [file]
//
// The page comes from the queue's PPD: the lines of a page from the imageable length of
// the page size and the line spacing (PrtLineSpacing, or the job's lpi option), the
// columns from the imageable width at 10 characters an inch, the code page from
// PrtCodePage. The text is read in the job's character set: the document-charset option,
// else CHARSET (which the scheduler sets), else UTF-8. wrap=false cuts long lines
// instead of continuing them.
#include <cups/cups.h>
#include <cups/ppd.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cups/text_layout.h"

namespace {

// The PPD interface is the one a CUPS 2 filter has for the queue's page sizes and options.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void apply_ppd(int num_options, cups_option_t* options, prt::cups::TextLayout* layout) {
    const char* file = std::getenv("PPD");
    if (file == nullptr) return;
    ppd_file_t* ppd = ppdOpenFile(file);
    if (ppd == nullptr) {
        std::fprintf(stderr, "DEBUG: cannot read the PPD %s; the page is Letter\n", file);
        return;
    }
    ppdMarkDefaults(ppd);
    cupsMarkOptions(ppd, num_options, options);
    if (ppd_choice_t* c = ppdFindMarkedChoice(ppd, "PrtLineSpacing")) {
        layout->lines_per_inch = std::atoi(c->choice);
    }
    if (ppd_choice_t* c = ppdFindMarkedChoice(ppd, "PrtCodePage")) layout->code_page = std::atoi(c->choice);
    if (const char* lpi = cupsGetOption("lpi", num_options, options)) layout->lines_per_inch = std::atoi(lpi);
    if (ppd_size_t* size = ppdPageSize(ppd, nullptr)) {
        const float high = size->top - size->bottom;
        const float wide = size->right - size->left;
        const int lpi = layout->lines_per_inch == 8 ? 8 : 6;
        layout->lines_per_page = static_cast<int>(high / 72.0f * static_cast<float>(lpi) + 0.001f);
        layout->columns = static_cast<int>(wide / 72.0f * 10.0f + 0.001f);
    }
    ppdClose(ppd);
}
#pragma GCC diagnostic pop

bool read_all(int fd, std::string* out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n"
                             "A CUPS filter: plain text to a print stream of the document library.\n",
                     argv[0]);
        return 1;
    }
    prt::cups::TextLayout layout;
    layout.copies = std::max(1, std::atoi(argv[4]));
    cups_option_t* options = nullptr;
    const int num_options = cupsParseOptions(argv[5], 0, &options);
    apply_ppd(num_options, options, &layout);
    if (const char* cs = cupsGetOption("document-charset", num_options, options)) {
        layout.charset = cs;
    } else if (const char* env = std::getenv("CHARSET"); env != nullptr && *env != '\0') {
        layout.charset = env;
    }
    if (const char* wrap = cupsGetOption("wrap", num_options, options)) {
        layout.wrap = !(strcasecmp(wrap, "false") == 0 || strcasecmp(wrap, "no") == 0 ||
                        strcasecmp(wrap, "off") == 0);
    }
    cupsFreeOptions(num_options, options);

    std::string text;
    int fd = 0;
    if (argc == 7 && (fd = ::open(argv[6], O_RDONLY | O_CLOEXEC)) < 0) {
        std::fprintf(stderr, "ERROR: cannot open %s: %s\n", argv[6], std::strerror(errno));
        return 1;
    }
    if (!read_all(fd, &text)) {
        std::fprintf(stderr, "ERROR: cannot read the text: %s\n", std::strerror(errno));
        return 1;
    }
    std::string stream, error;
    if (!prt::cups::text_to_stream(text, layout, &stream, &error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "DEBUG: %d lines a page, %d columns, code page %d, %d lines an inch, %s\n",
                 layout.lines_per_page, layout.columns, layout.code_page, layout.lines_per_inch,
                 layout.charset.c_str());
    if (std::fwrite(stream.data(), 1, stream.size(), stdout) != stream.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "ERROR: cannot write the print stream: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
