// Throughput of the document library's interpreter: a mixed print stream (text lines,
// two- and three-byte sequences, bit images, page starts, form feeds) through KVR8260Print
// in blocks of 16384 bytes, against a driver that takes every call at once. The eight
// driver calls of the library are defined here instead of libprtapi.so's, so what is
// measured is the library's own work.
//
//     kvr_bench [MiB per run, default 64] [runs, default 5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kvr8260.h"
#include "prtapi.h"

extern "C" {
uint16_t PrtOpenDevice(uint32_t* handle, uint32_t, int32_t) {
    *handle = 1;
    return 0;
}
uint16_t PrtCloseDevice(uint32_t) { return 0; }
uint16_t PrtBeginTrans(uint32_t, uint32_t) { return 0; }
uint16_t PrtEndTrans(uint32_t) { return 0; }
uint16_t PrtWriteDevice(uint32_t, uint32_t, const uint8_t*, uint16_t*) { return 0; }
// A sheet is always in, so that page starts do not wait.
uint16_t PrtDeviceStatus(uint32_t, uint32_t, uint32_t, uint16_t* record, uint16_t* length) {
    if (record != nullptr) {
        record[0] = 8;
        record[1] = record[2] = 0;
    }
    if (length != nullptr) *length = 6;
    return 0;
}
uint16_t PrtGetEnvVars(uint32_t, uint32_t, uint16_t* output, uint32_t) {
    if (output != nullptr) *output = 8;
    return 0;
}
uint16_t PrtSetCP(uint32_t, uint32_t, uint32_t) { return 0; }
}

namespace {

// One page of a passbook-like document: lines of text with attribute sequences, a few bit
// images (a logo, signatures), and the page's start and end.
std::string page() {
    std::string s = "\x1b" "C";
    const std::string underline_off("\x1b-\x00", 3);
    const std::string wide_off("\x1bW\x00", 3);
    s += "\x1b-\x01" "ACCOUNT 0421 7788 12" + underline_off + "\r\n";
    for (int line = 0; line < 40; ++line) {
        s += "\x1b" "E";
        s += "2024-05-" + std::to_string(10 + line % 20) + "  ";
        s += "\x1b" "F";
        s += "Transfer reference " + std::to_string(100000 + line * 37) +
             "            1.234,56      98.765,43\r\n";
        if (line % 8 == 0) {
            const int dots = 120 + line * 4;
            s += "\x1b" "K" + std::to_string(dots) + "M";
            for (int i = 0; i < dots; ++i) s += static_cast<char>((i * 7 + line) & 0xFF);
            s += "\r\n";
        }
        if (line % 10 == 9) s += "\x1bW\x01" "Subtotal" + wide_off + "\r\n";
    }
    s += "\x1b" "L" "$200" "M" + std::string(512, '\x55') + "\f";
    return s;
}

// Nothing should ask: a prompt means the run is not what it should be.
int g_prompts = 0;
int count_prompt(const char*, const char* text, int, int, void*) {
    if (g_prompts++ == 0) std::fprintf(stderr, "unexpected prompt: %s\n", text);
    return KVR8260_ANSWER_CANCEL;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string stream = "\x1b" "@";
    const std::string p = page();
    while (stream.size() < mib * 1024 * 1024) stream += p;
    constexpr size_t kBlock = 16384;
    KVR8260SetPromptHandler(&count_prompt, nullptr);

    double best = 0;
    for (int run = 0; run < runs; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        void* doc = KVR8260StartDoc(reinterpret_cast<const uint16_t*>(u"bench"));
        if (doc == nullptr) {
            std::fprintf(stderr, "KVR8260StartDoc failed\n");
            return 1;
        }
        for (size_t off = 0; off < stream.size(); off += kBlock) {
            const size_t n = std::min(kBlock, stream.size() - off);
            if (KVR8260Print(doc, reinterpret_cast<const uint8_t*>(stream.data()) + off,
                             static_cast<int32_t>(n)) != -1) {
                std::fprintf(stderr, "KVR8260Print failed\n");
                return 1;
            }
        }
        KVR8260EndDoc(doc);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double mbs = static_cast<double>(stream.size()) / 1e6 / s;
        best = std::max(best, mbs);
        std::printf("run %d: %.1f MB in %.3f s = %.1f MB/s\n", run + 1,
                    static_cast<double>(stream.size()) / 1e6, s, mbs);
    }
    if (g_prompts != 0) return 1;
    std::printf("KVR8260Print mixed stream: best %.1f MB/s (goal 200 MB/s)\n", best);
    return 0;
}
