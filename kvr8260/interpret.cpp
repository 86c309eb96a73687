// The print stream interpreter: the input window, the items of the stream language and the
// batched writes of the translated output.
//
// An item is interpreted only when it lies wholly in the unread part of the window. While
// blocks arrive (AppendInput) an item cut off by the end of a block waits for the next
// block; at the document's end (InterpretItem, called by KVR8260EndDoc) a cut item is an
// error. A bit image longer than the window is streamed: its header and the data that has
// arrived are written when the window is full, the rest as it arrives.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kvr8260/internal.h"
#include "platform/charset.h"
#include "prtapi.h"
#include "prtsvc.h"

namespace kvr {

namespace {

constexpr uint8_t kEsc = 27;
constexpr uint8_t kFormFeed = 12;
constexpr size_t kMaxWrite = 65535;  // the driver's length word is 16 bits wide

// Data bytes still to come of a bit image that is being streamed, by context. The context
// record has no field for it; an entry exists only between two pieces of one image.
std::mutex g_stream_mu;
std::unordered_map<const TKVR8260Data*, uint32_t> g_stream_left;
std::atomic<int> g_streams{0};  // entries in the table: lets the usual case skip the lock

uint32_t TakeStreamLeft(const TKVR8260Data* ctx) {
    if (g_streams.load(std::memory_order_acquire) == 0) return 0;
    std::lock_guard<std::mutex> lock(g_stream_mu);
    auto it = g_stream_left.find(ctx);
    if (it == g_stream_left.end()) return 0;
    const uint32_t left = it->second;
    g_stream_left.erase(it);
    g_streams.fetch_sub(1, std::memory_order_release);
    return left;
}

void PutStreamLeft(const TKVR8260Data* ctx, uint32_t left) {
    std::lock_guard<std::mutex> lock(g_stream_mu);
    if (g_stream_left.insert_or_assign(ctx, left).second) {
        g_streams.fetch_add(1, std::memory_order_release);
    }
}

const uint8_t* Unread(const TKVR8260Data* ctx) {
    return ctx->InBuf + ctx->InPos;
}

void Consume(TKVR8260Data* ctx, size_t n) {
    ctx->InPos = static_cast<uint16_t>(ctx->InPos + n);
    ctx->InCount = static_cast<uint16_t>(ctx->InCount - n);
}

[[noreturn]] void EndsInside(TKVR8260Data* ctx, const char* what) {
    // The cut item's bytes are consumed, so that a drain loop over the window ends.
    Consume(ctx, ctx->InCount);
    NoteEnd(PRTSVC_END_STREAM, "", 0, ctx->PageNo);
    throw EKvr8260Except(std::string("Print stream ends inside ") + what);
}

void Flush(TKVR8260Data* ctx) {
    if (ctx->OutText.empty()) return;
    WriteText(ctx, ctx->OutText);
    ctx->OutText.clear();
}

bool LimitReached(const TKVR8260Data* ctx) {
    return static_cast<int64_t>(ctx->OutText.size()) >= ctx->OutLimit;
}

void AppendAndCheck(TKVR8260Data* ctx, const uint8_t* bytes, size_t n) {
    ctx->OutText.append(reinterpret_cast<const char*>(bytes), n);
    if (LimitReached(ctx)) Flush(ctx);
}

// Class 1 or 2: the printer has something to say; class 255: the document ends.
void CheckCode(TKVR8260Data* ctx, const char* call) {
    ctx->LastCall = call;
    switch (ClassifyCode(ctx->LastCode)) {
        case 1:
        case 2: {
            uint16_t record[3] = {0, 0, 0};
            QueryStatus(ctx, record);
            StatusPrompt(ctx, record);
            break;
        }
        case 255:
            if (ctx->MonitorUp != 0) NotifyMonitor(6);
            NoteCallFailed(ctx, call);
            throw EKvr8260Except(std::string(call) + " error: " + CodeMessage(ctx->LastCode));
        default:
            break;
    }
}

// The count text of a bit image, read by the stream's grammar (libprtsvc).
bool ParseCount(const uint8_t* s, size_t n, int32_t* out) {
    return prtsvc_parse_count(s, n, out) != 0;
}

// The count text comes from the print stream and goes to the user's terminal, the syslog
// and the prompt program's arguments: bytes other than printable ASCII show as \xNN.
[[noreturn]] void BadCount(const uint8_t* s, size_t n) {
    std::string text;
    for (size_t i = 0; i < std::min<size_t>(n, 64); ++i) {
        if (s[i] >= 0x20 && s[i] < 0x7F && s[i] != '\\') {
            text += static_cast<char>(s[i]);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", s[i]);
            text += hex;
        }
    }
    if (n > 64) text += "...";
    NoteEnd(PRTSVC_END_STREAM, "", 0, 0);
    throw EKvr8260Except("'" + text + "' is not a valid integer value");
}

// Offset of the 'M' that ends a bit image's count text in the unread input, or 0 when it
// has not arrived yet.
size_t CountEnd(const TKVR8260Data* ctx) {
    const uint8_t* p = Unread(ctx);
    const void* m = std::memchr(p + 2, 'M', ctx->InCount - 2u);
    return m == nullptr ? 0 : static_cast<size_t>(static_cast<const uint8_t*>(m) - p);
}

// The bit image at InPos, whose count text ends at `m`. Writes it whole when its data has
// arrived; when `stream` is set writes it with the data there is and keeps the rest for
// later. False: the data has not all arrived and `stream` is not set.
bool BitImage(TKVR8260Data* ctx, size_t m, bool stream) {
    const uint8_t* p = Unread(ctx);
    int32_t count = 0;
    if (!ParseCount(p + 2, m - 2, &count)) {
        if (!g_switches.UseBuffer) Flush(ctx);
        Consume(ctx, m + 1);  // the letter, the count text and its 'M'
        BadCount(p + 2, m - 2);
    }
    const size_t data = static_cast<uint32_t>(count) & 0xFFFFu;
    const size_t have = ctx->InCount - (m + 1);
    if (have < data && !stream) return false;
    if (!g_switches.UseBuffer) Flush(ctx);
    ctx->GraphMode = static_cast<char>(p[1]);
    const size_t take = std::min(have, data);
    std::string out;
    out.reserve(4 + take);
    out.push_back(static_cast<char>(kEsc));
    out.push_back(ctx->GraphMode);
    out.push_back(static_cast<char>(count & 0xFF));
    out.push_back(static_cast<char>((count >> 8) & 0xFF));
    out.append(reinterpret_cast<const char*>(p + m + 1), take);
    Consume(ctx, m + 1 + take);
    if (take < data) {
        // Streamed: this part goes out now, whatever OutLimit says.
        if (g_switches.UseBuffer) {
            ctx->OutText += out;
            Flush(ctx);
        } else {
            WriteText(ctx, out);
        }
        PutStreamLeft(ctx, static_cast<uint32_t>(data - take));
    } else if (g_switches.UseBuffer) {
        ctx->OutText += out;
        if (LimitReached(ctx)) Flush(ctx);
    } else {
        WriteText(ctx, out);
    }
    return true;
}

// The rest of a streamed bit image's data. `left` has been taken from the table.
bool StreamedData(TKVR8260Data* ctx, uint32_t left, bool final, bool force) {
    const size_t have = ctx->InCount;
    if (have >= left) {
        if (g_switches.UseBuffer) {
            AppendAndCheck(ctx, Unread(ctx), left);
        } else {
            WriteText(ctx, std::string(reinterpret_cast<const char*>(Unread(ctx)), left));
        }
        Consume(ctx, left);
        return true;
    }
    if (final) EndsInside(ctx, "a bit image");
    if (!force) {
        PutStreamLeft(ctx, left);
        return false;
    }
    std::string piece(reinterpret_cast<const char*>(Unread(ctx)), have);
    Consume(ctx, have);
    WriteText(ctx, piece);
    PutStreamLeft(ctx, static_cast<uint32_t>(left - have));
    return true;
}

void BeginTransaction(TKVR8260Data* ctx) {
    ctx->LastCode = PrtBeginTrans(ctx->Handle, 0);
    switch (ClassifyCode(ctx->LastCode)) {
        case 0:
            if (ctx->LastCode == PRT_POR_WITHOUT_STATUS) {
                uint16_t word = 0;
                // The word is undefined when the call fails: no sheet is assumed then.
                const uint16_t rc = PrtGetEnvVars(ctx->Handle, 1, &word, 1);
                ctx->PaperIn = rc == 0 && (word & 8) != 0;
            }
            break;
        case 1:
        case 2: {
            uint16_t record[3] = {0, 0, 0};
            QueryStatus(ctx, record);
            if (record[0] & 8) ctx->PaperIn = true;
            break;
        }
        default:
            if (ctx->MonitorUp != 0) NotifyMonitor(6);
            NoteCallFailed(ctx, "PrtBeginTrans");
            throw EKvr8260Except("PrtBeginTrans error: " + CodeMessage(ctx->LastCode));
    }
}

void CodePage(TKVR8260Data* ctx) {
    Flush(ctx);
    const uint8_t p = Unread(ctx)[2];
    for (const prt::plat::CodePage& page : prt::plat::code_pages()) {
        if (page.select >= 0 && page.select == p) {
            ctx->LastCode = PrtSetCP(ctx->Handle, page.page, 1);
            break;
        }
    }
    Consume(ctx, 3);
    CheckCode(ctx, "PrtSetCP");
}

// Interprets a run of text bytes, at most `limit` of them, with the batching of one byte at
// a time: the pending output is written each time it reaches OutLimit.
void Text(TKVR8260Data* ctx, size_t limit) {
    const uint8_t* p = Unread(ctx);
    const size_t max = std::min<size_t>(limit, ctx->InCount);
    size_t run = 1;
    while (run < max && p[run] != kEsc && p[run] != kFormFeed) ++run;
    while (run > 0) {
        size_t take = 1;
        const size_t size = ctx->OutText.size();
        if (ctx->OutLimit > 0 && size < static_cast<size_t>(ctx->OutLimit)) {
            take = std::min(run, static_cast<size_t>(ctx->OutLimit) - size);
        }
        const uint8_t* from = Unread(ctx);
        Consume(ctx, take);
        run -= take;
        AppendAndCheck(ctx, from, take);
    }
}

// Interprets the item at InPos. Not `final`: an item not wholly in the window is left there
// and false returned. `final`: no more input follows, so a cut item is an error. `force`:
// the window is full of one item that cannot complete in it. `text_limit`: at most this many
// text bytes are taken in one go.
bool Step(TKVR8260Data* ctx, bool final, bool force, size_t text_limit) {
    if (const uint32_t left = TakeStreamLeft(ctx)) return StreamedData(ctx, left, final, force);
    if (ctx->InCount == 0) return false;
    const uint8_t* p = Unread(ctx);
    const size_t have = ctx->InCount;
    if (p[0] == kFormFeed) {
        ctx->OutText.push_back(static_cast<char>(kFormFeed));
        Consume(ctx, 1);
        Flush(ctx);
        return true;
    }
    if (p[0] != kEsc) {
        Text(ctx, text_limit);
        return true;
    }
    if (have < 2) {
        if (final) EndsInside(ctx, "an escape sequence");
        return false;
    }
    size_t head = 0;
    switch (prtsvc_escape_kind(p[1], &head)) {
        case PRTSVC_ITEM_FORMAT:
        case PRTSVC_ITEM_CODE_PAGE:
            if (have < head) {
                if (final) EndsInside(ctx, "an escape sequence");
                return false;
            }
            if (p[1] == 'O') {
                CodePage(ctx);
            } else {
                Consume(ctx, head);
                AppendAndCheck(ctx, p, head);
            }
            return true;
        case PRTSVC_ITEM_TRANSACTION:
            Consume(ctx, 2);
            BeginTransaction(ctx);
            return true;
        case PRTSVC_ITEM_PAGE_START:
            Consume(ctx, 2);
            ++ctx->PageNo;
            WaitForPaper(ctx);
            return true;
        case PRTSVC_ITEM_BIT_IMAGE: {
            const size_t m = have > 2 ? CountEnd(ctx) : 0;
            if (m == 0) {
                if (final) EndsInside(ctx, "a bit image");
                if (force) {
                    // A count text that fills the window is no number.
                    if (!g_switches.UseBuffer) Flush(ctx);
                    Consume(ctx, have);
                    BadCount(p + 2, have - 2);
                }
                return false;
            }
            if (!BitImage(ctx, m, force)) {
                if (final) EndsInside(ctx, "a bit image");
                return false;
            }
            return true;
        }
        case PRTSVC_ITEM_END_OR_WRITE:
            // The byte after the letter is looked at, not taken: it is the next item.
            if (have < 3 && !final) return false;
            Consume(ctx, 2);
            if (have >= 3 && p[2] == 'M') {
                ctx->LastCode = PrtEndTrans(ctx->Handle);
            } else {
                Flush(ctx);
            }
            return true;
        default:
            Consume(ctx, 2);
            return true;
    }
}

}  // namespace

void CompactInput(TKVR8260Data* ctx) {
    if (ctx->InPos != 0 && ctx->InCount != 0) {
        std::memmove(ctx->InBuf, ctx->InBuf + ctx->InPos, ctx->InCount);
    }
    ctx->InPos = 0;
}

void StepInput(TKVR8260Data* ctx) {
    Consume(ctx, 1);
}

void AppendInput(TKVR8260Data* ctx, const uint8_t* bytes, size_t n) {
    for (;;) {
        // Room is made by interpreting whole items, no more of them than the bytes need.
        while (ctx->InCount + n > kInBufSize) {
            if (!Step(ctx, false, false, ctx->InCount + n - kInBufSize)) break;
        }
        CompactInput(ctx);
        const size_t take = std::min(n, kInBufSize - ctx->InCount);
        if (take == 0) {
            if (n == 0) return;
            // The window holds one item that does not end inside it.
            Step(ctx, false, true, 1);
            continue;
        }
        std::memcpy(ctx->InBuf + ctx->InCount, bytes, take);
        ctx->InCount = static_cast<uint16_t>(ctx->InCount + take);
        bytes += take;
        n -= take;
        if (n == 0) return;
    }
}

void InterpretItem(TKVR8260Data* ctx) {
    Step(ctx, true, false, 1);
}

void WriteText(TKVR8260Data* ctx, const std::string& bytes) {
    // The driver gets a private, writable copy, in writes of at most 65535 bytes.
    for (size_t off = 0; off < bytes.size(); off += kMaxWrite) {
        std::string copy = bytes.substr(off, kMaxWrite);
        uint16_t length = static_cast<uint16_t>(copy.size());
        ctx->LastCode =
            PrtWriteDevice(ctx->Handle, 1, reinterpret_cast<uint8_t*>(copy.data()), &length);
        CheckCode(ctx, "PrtWriteDevice");
    }
}

}  // namespace kvr
