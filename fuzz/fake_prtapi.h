// The fuzz build's stand-in for libprtapi.so, for the targets that run the document
// library or prtctl without a printer: the fifteen Prt... calls answer from a script of
// bytes (each call takes the bytes it needs, in call order) and are recorded. A call that
// finds the script used up gets the answer of a printer with nothing to report: 0, a
// clean status with a sheet inserted, no data.
//
// The fake keeps the driver's own rules that the callers meet: one printer handle, valid
// from a successful open to its close; writes, status queries and code pages only inside
// a transaction (1294 otherwise); a failed transaction start holds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace prt::fuzz {

struct DriverCall {
    std::string what;            // "PrtWriteDevice", ...
    std::vector<uint8_t> bytes;  // the data written, or the arguments that matter
    uint16_t code = 0;           // what the call returned
};

class FakeDriver {
  public:
    // Starts over with `script` (kept by pointer: it must outlive the calls).
    void begin(const uint8_t* script, size_t size);
    // The next byte of the script; 0 once it is used up.
    uint8_t next();
    bool used_up() const { return pos_ >= size_; }

    std::vector<DriverCall> calls;

    // For the fake calls.
    uint16_t code();  // a completion code, mostly 0
    uint16_t word();  // two bytes, or `fallback` once the script is used up
    uint16_t word_or(uint16_t fallback);
    bool open = false;
    bool in_trans = false;
    // Every status record reports a sheet inserted, so that no paper wait waits.
    bool paper_always = false;

  private:
    const uint8_t* script_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
};

extern FakeDriver g_fake;

constexpr uint32_t kFakeHandle = 7;

// The codes that end a document (the document library's class 255), written out here
// rather than asked of the library under test: the fake's open and transaction start fail
// on them, and the targets' checks judge the library's calls by them.
bool fatal(uint16_t code);

}  // namespace prt::fuzz
