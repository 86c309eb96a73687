// The four exports. Each runs its work inside guarded blocks: nothing thrown inside the
// library leaves it.
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_set>

#include "kvr8260.h"
#include "kvr8260/internal.h"
#include "prtapi.h"
#include "prtsvc.h"

namespace {

using kvr::EKvr8260Except;
using kvr::TKVR8260Data;

// Stands for an exception that is no std::exception when it has to be shown.
class EUnknownException : public std::exception {
public:
    const char* what() const noexcept override { return "Unknown exception"; }
};

// Showing an error must not throw in turn.
void ShowQuietly(const std::exception& e) noexcept {
    try {
        kvr::ShowError(e);
    } catch (...) {
    }
}

void ShowCurrent() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        ShowQuietly(e);
    } catch (...) {
        ShowQuietly(EUnknownException());
    }
}

// The documents started and not yet ended. A pointer that is none of them (ended already,
// or never given out) is refused instead of being read.
std::mutex g_live_mu;
std::unordered_set<const void*> g_live;

void AddLive(const void* doc) {
    std::lock_guard lk(g_live_mu);
    g_live.insert(doc);
}
bool IsLive(const void* doc) {
    std::lock_guard lk(g_live_mu);
    return g_live.count(doc) != 0;
}
// True when `doc` was live; it is not any more.
bool TakeLive(const void* doc) {
    std::lock_guard lk(g_live_mu);
    return g_live.erase(doc) != 0;
}

}  // namespace

extern "C" {

KVR8260_API void KVR8260Init(void) {}

KVR8260_API void* KVR8260StartDoc(const uint16_t* name) {
    TKVR8260Data* ctx = nullptr;
    try {
        prtsvc_clear_document_end();
        kvr::EnsureMonitor();
        ctx = new TKVR8260Data();
        kvr::ReadSettings(ctx);
        uint8_t reply[257];
        if (kvr::MonitorMessage(1, kvr::MonitorDocumentName(name, 255), reply)) ctx->MonitorUp = -1;
        ctx->LastCode = PrtOpenDevice(&ctx->Handle, 1, 0);
        const int cls = kvr::ClassifyCode(ctx->LastCode);
        if (cls != 0) {
            // A status code comes with an open handle, which nobody would close otherwise.
            if ((cls == 1 || cls == 2) && ctx->Handle != PRT_INVALID_HANDLE_VALUE) {
                PrtCloseDevice(ctx->Handle);
            }
            if (ctx->MonitorUp != 0) kvr::NotifyMonitor(6);
            kvr::NoteCallFailed(ctx, "PrtOpenDevice");
            throw EKvr8260Except("PrtOpenDevice error: " + kvr::CodeMessage(ctx->LastCode));
        }
        AddLive(ctx);
        return ctx;
    } catch (...) {
        ShowCurrent();
        delete ctx;
        return nullptr;
    }
}

KVR8260_API int32_t KVR8260Print(void* doc, const uint8_t* block, int32_t length) {
    if (doc == nullptr || !IsLive(doc)) return 0;
    if (length == 0) return -1;
    auto* ctx = static_cast<TKVR8260Data*>(doc);
    try {
        if (length < 0 || block == nullptr) {
            kvr::NoteEnd(PRTSVC_END_STREAM, "", 0, ctx->PageNo);
            throw EKvr8260Except("Invalid print block: length " + std::to_string(length));
        }
        kvr::AppendInput(ctx, block, static_cast<size_t>(length));
        return -1;
    } catch (...) {
        try {
            ctx->LastCode = PrtEndTrans(ctx->Handle);
            ctx->LastCode = PrtCloseDevice(ctx->Handle);
        } catch (...) {
        }
        // The handle is closed; its number may belong to another open by now, which the
        // document's later calls must not touch. They fail as calls on no handle.
        ctx->Handle = PRT_INVALID_HANDLE_VALUE;
        if (kvr::g_switches.ShowExceptionMessages) ShowCurrent();
        return 0;
    }
}

KVR8260_API void KVR8260EndDoc(void* doc) {
    if (doc == nullptr || !TakeLive(doc)) return;
    auto* ctx = static_cast<TKVR8260Data*>(doc);
    try {
        // Called on an empty window too: it reports a bit image that the stream cut off.
        do {
            kvr::InterpretItem(ctx);
        } while (ctx->InCount > 0);
        if (!ctx->OutText.empty()) {
            kvr::WriteText(ctx, ctx->OutText);
            ctx->OutText.clear();
        }
        kvr::MonitorMessage(2, "", nullptr);
    } catch (...) {
        if (kvr::g_switches.ShowExceptionMessages) ShowCurrent();
    }
    try {
        ctx->LastCode = PrtEndTrans(ctx->Handle);
        ctx->LastCode = PrtCloseDevice(ctx->Handle);
    } catch (...) {
    }
    delete ctx;
}

}  // extern "C"
