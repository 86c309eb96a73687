// The driver's state: one block shared by every process of the namespace that has the
// driver loaded (per-printer slots and global words), and the objects each process keeps
// for itself (locks, events, receive buffers, trace views).
//
// The block lasts as long as the machine runs (its boot id is kept in it): a process that
// comes after the others have gone finds the printers as they left them (the link's
// sequence state, the power-on resets seen, the code page in force), so that its first
// transaction on a printer the driver already knows needs no link reset. What the
// processes before it held (open handles, a transaction, flags of an exchange) is cleared
// when it takes the block over; a printer that one of them still had open when it died may
// have been left in the middle of a frame, and is met afresh (Link_In_Doubt).
//
// Shared fields are plain data: no pointers (a mapping address means nothing in another
// process). Field names follow the driver's vocabulary.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/shared_block.h"
#include "platform/sync.h"
#include "prtlink.h"
#include "prtlink/state/model.h"

namespace prtlink {

constexpr int kSlots = 4;
constexpr int kOpenEntries = 16;
constexpr uint32_t kSharedMagic = 0x4B4C5450u;  // "PTLK"
constexpr uint32_t kSharedVersion = 4;

// slot_state
constexpr uint16_t kSlotClosed = 1;
constexpr uint16_t kSlotOpen = 2;
constexpr uint16_t kSlotInTrans = 3;

// Units of a printer; index 0 print unit, 1 REMS unit in the per-unit arrays.
constexpr uint16_t kUnitPrint = 1;
constexpr uint16_t kUnitRems = 2;
// Components of the data calls: the print unit, stripe data that the driver wraps into a
// REMS write command, and a REMS command the caller made whole.
constexpr uint16_t kComponentPrint = kUnitPrint;
constexpr uint16_t kComponentStripe = kUnitRems;
constexpr uint16_t kComponentRemsCommand = 9;

// prt_por_mark, rems_por_mark: the unit's status mark. With any mark but kMarkClear a status
// call hands out the unit's stored record at once instead of polling.
constexpr uint16_t kMarkClear = 0;
// A status answer of the unit is stored and not yet delivered: writes are refused (1295).
constexpr uint16_t kMarkStored = 0xFF;
// The unit's last exchange ended clean: a completion, or a transaction start that found
// the unit freshly reset.
constexpr uint16_t kMarkSettled = 0xDD;
// The REMS unit's fonts were restored after its power-on reset.
constexpr uint16_t kMarkRestored = 1;

// retransmit_mark: where the data frame last written stands.
constexpr uint16_t kResendNone = 0;        // no frame awaits its acknowledgement
constexpr uint16_t kResendAwaited = 0xCC;  // a frame was written, its acknowledgement not judged
// Its acknowledgement was a tag mismatch (set by Poll_Unit): the sender writes the frame once
// more; the mark stays so after the re-send until the next frame.
constexpr uint16_t kResendDue = 0xFF;

// request_state: what the link of the slot is doing for a sender or a status call.
constexpr uint16_t kRequestIdle = 1;
constexpr uint16_t kRequestSegment = 2;  // a first or middle frame of a write is out
constexpr uint16_t kRequestLast = 3;     // the last frame is out, its completion awaited
constexpr uint16_t kRequestStatus = 4;   // a status call polls

// trans_mode: the mode the transaction began with, and two marks of a background print whose
// outcome is still to be fetched by a status call.
constexpr uint16_t kTransWait = 0;        // every write waits for the printer's answer
constexpr uint16_t kTransBackground = 1;  // print writes go to the background print thread
// The background print ended with 1288 or 1292: the print unit's record is its status.
constexpr uint16_t kTransErrorDue = 0x40;
// The background print reported 1290: latched_status holds that status.
constexpr uint16_t kTransLatched = 0x80;

// cts_mode: how the driver uses the RTS line of every printer. Unset until the first open
// reads it from the configuration (or PrtSetCTSLineX sets it); fixed from then on.
constexpr uint16_t kCtsUnset = 0;
constexpr uint16_t kCtsHandshake = 1;  // RTS paces the line and DSR is watched
constexpr uint16_t kCtsRtsOn = 2;      // RTS stays on, no handshake

// rems_attr: the REMS attribute word. Bits 0..4 go into the attribute command; these two
// are the option bytes of the stripe commands.
constexpr uint16_t kRemsAttrReadOption = 0x20;
constexpr uint16_t kRemsAttrWriteOption = 0x40;
constexpr uint16_t kRemsAttrInitial = 6;

// rems_por_flag: the REMS unit reported a power-on reset, and its attributes go again.
constexpr uint16_t kRemsAttrDue = 0xFF;
// cp_check: the code page is to be selected at the end of the transaction start.
constexpr uint16_t kCpCheckDue = 0xFF;

constexpr uint32_t kLinkSemTimeoutMs = 34560;
constexpr size_t kRxFrameSize = 123;
constexpr size_t kTxFrameSize = 265;

// Internal results of the link layer, beside the completion codes.
constexpr uint16_t kLinkAck = 0;
constexpr uint16_t kLinkBadFrame = 1;
constexpr uint16_t kLinkTagMismatch = 2;
constexpr uint16_t kLinkResyncSeen = 3;
constexpr uint16_t kStatusClean = 238;
constexpr uint16_t kFontNotRestored = 1296;

// One entry of a slot's open table. The design packed (pid << 16) | handle into 32 bits,
// which loses the high bits of Linux process ids; the full pair is kept instead, with the
// process's start time so that an entry of a dead process is never taken for one of a
// new process that got the same pid.
struct OpenEntry {
    uint32_t pid;
    uint32_t handle;
    uint64_t start;
};

// A flag that one process sets in the shared block and clears later (a running link
// reset, a multi-part answer being collected, the override mode). It records who set it:
// a flag whose setter has died reads as clear, so a process killed in between strands
// nothing. Only Guard_* (slots.cpp) touch it.
struct Guard {
    uint32_t value;
    uint32_t pid;
    uint64_t start;
};

struct TimerArgs {
    uint16_t slot;
    uint32_t time_out;
};

struct SlotShared {
    // The handles open on the printer, one entry per open of any process: the first
    // open_count entries are valid (at most kOpenEntries - 1).
    OpenEntry open_table[kOpenEntries];
    uint16_t open_count;
    uint16_t slot_state;  // kSlotClosed, kSlotOpen or kSlotInTrans
    // The transaction holder: its process and handle; owner_handle 0 once it ended.
    uint32_t owner_pid;
    uint32_t owner_handle;
    uint64_t owner_start;  // start time of owner_pid's process
    // 1 while the owner's trans_sem is taken: a start that failed with 1286 or 1292 keeps
    // the owner fields but has given the semaphore back.
    uint16_t trans_held;
    // The mode the transaction began with (kTransWait or kTransBackground), with
    // kTransErrorDue (an error or exception of a background print still to be fetched) and
    // kTransLatched (its device status available, still to be fetched).
    uint16_t trans_mode;
    uint16_t prt_por_count;  // power-on statuses of the print unit seen
    uint16_t rems_por_flag;  // kRemsAttrDue after a power-on reset of the REMS unit, else 0
    // Each unit's status mark (kMarkClear, kMarkStored, kMarkSettled, kMarkRestored).
    uint16_t prt_por_mark;
    uint16_t rems_por_mark;
    // The identification of the print unit's last power-on status: model code (model.h,
    // 0 after a link reset) and feature byte.
    uint8_t prt_model;
    uint8_t prt_features;
    uint8_t rems_features;  // the REMS unit's feature byte, from its power-on status
    // Per unit (print, REMS): the first status word of its last power-on status (bit 8 of
    // the print unit's: a model 7395 without a REMS unit), and its level byte.
    uint16_t unit_ext_status[2];
    uint8_t unit_level[2];
    uint16_t status_record[6];  // print unit words 0..2, REMS unit words 3..5
    // A copy of the print unit's record, not updated while a background print's status is
    // still to be fetched (kTransLatched in trans_mode).
    uint16_t latched_status[3];
    // 1 when the last decoded status had its bit 0x10 (print unit's data byte 1, REMS unit's
    // byte 3): the printer asks for a driver reset.
    uint16_t status_flag_10;
    uint16_t pending_result;  // the code a background print left for the next call
    // The code page selected on the print unit (0: the printer's own) and its print mode
    // (1 to 8; 0 until one was selected since the transaction start set the configured page).
    uint16_t cur_code_page;
    uint16_t cp_state;
    uint16_t cp_check;  // kCpCheckDue while the transaction start still selects the page
    // The slot and time-out of the last open, and 1 when its time-out ran out before it had
    // the port.
    TimerArgs open_timer_args;
    uint32_t open_timer_expired;

    // Trace log: whether the slot's log is on, and the bytes written so far. Each process
    // maps its own view; the write position lives in the section's header.
    uint32_t trace_on;
    uint32_t trace_count;

    // Link state.
    uint8_t data_tag;                // the sequence bit (kTagBit) of the last data frame or answer
    uint8_t echo_bit;                // the printer's last kEchoBit, sent back in every frame
    uint8_t buffer_ready;            // kRoomBit when the printer's last answer said it has room
    uint8_t poll_frame[9];           // the last poll (or link-reset) frame
    uint8_t tx_frame[kTxFrameSize];  // the data frame being sent
    uint8_t tx_copy[kTxFrameSize];   // its copy, for a re-send
    uint16_t request_state;          // kRequestIdle, kRequestSegment, kRequestLast, kRequestStatus
    uint16_t retransmit_mark;        // kResendNone, kResendAwaited or kResendDue
    Guard resync_active;             // set while a resync runs: one begun inside it fails
    // Non-zero when a font could not be restored: the next poll begins with a link reset.
    uint16_t por_required;
    // Per unit (index unit - 1), events counted by UnitCounter (counters.h): [kCountError]
    // error statuses, [kCountErrorPor] error statuses with a power-on reset, [kCountResync]
    // resyncs (a break of either side, or a tag mismatch), [kCountLinkReset] link resets.
    uint16_t unit_counters[2][4];
    // A multi-part answer of the print unit: its count byte, then up to 32 data bytes.
    uint8_t collect_buf[33];
    Guard collect_active;  // set while the parts are collected (they are data, not statuses)
    // The slot and time-out of the last polling status call, and 1 once it ran out.
    TimerArgs status_timer_args;
    uint32_t status_timer_expired;
    // The REMS attribute word (PrtSetEnvVarsX variable 48): kRemsAttrWriteOption,
    // kRemsAttrReadOption and the attribute command's parameters.
    uint16_t rems_attr;
    uint16_t bg_mode;        // the send mode of the background print
    uint16_t bg_thread_arg;  // the slot of the last background print thread started
    // Hash of the device and baud rate the slot's port was last set up with: a printer
    // configured elsewhere since is not the one whose link state the slot keeps.
    uint64_t line_id;
    // The process that died with the printer open, when the slot was taken over from it:
    // traced once the taking process can write the log.
    uint32_t left_by;
    // Completions the print unit still owes to writes that ended before theirs came (a
    // status on the last frame's acknowledging poll, a writer killed while it waited): the
    // next ones the printer sends belong to those writes, not to the write then running.
    // Raised once a write's last frame is on the line, lowered by each completion taken;
    // the next print write takes what is left before its first frame. A link reset or a
    // power-on status of the print unit ends every debt.
    uint16_t owed_completions;
    // Set when a holder that died was cleared: statuses it left unacknowledged, of either
    // unit, are settled at the next transaction start. Cleared once they are.
    uint16_t settle_statuses;
    // A unit's status that came while an earlier one of that unit, reported to a caller,
    // was not yet fetched: it waits here (print unit words 0..2, REMS unit words 3..5) and
    // becomes the unit's record when the earlier one is delivered.
    uint16_t status_waiting[6];
    uint16_t status_waiting_set[2];
};

struct SharedData {
    prt::plat::SharedHeader header;
    char boot_id[40];  // the machine's boot when the block was made (Counters_Boot_Id)
    uint16_t found_index;
    // 0 while the override table is in force; the guard names the process that switched
    // to it, so that the registry is read again when that process dies before any close.
    uint32_t cfg_from_registry;
    Guard cfg_override;
    uint16_t ovr_com_port[kSlots];
    uint16_t ovr_baud_rate[kSlots];
    uint16_t ovr_stop_bits[kSlots];
    uint16_t ovr_code_page[kSlots];
    uint16_t cts_mode;  // kCtsUnset, kCtsHandshake or kCtsRtsOn
    SlotShared slot[kSlots];
};

// Objects and buffers of one process.
struct SlotLocal {
    prt::plat::Semaphore trans_sem{1, 1};
    prt::plat::Semaphore link_sem{1, 1};
    prt::plat::Event thread_idle_event{true, true};
    prt::plat::Event status_timer_event{true, true};
    // An open retries against its own deadline (open.cpp): it needs no timer event.
    uint8_t rx_frame[kRxFrameSize] = {};
    // Data bytes of the last answer that carried data: the acknowledging poll after it
    // rewrites the header of rx_frame, not its data.
    uint16_t rx_data_length = 0;
    // The outcome of the last multi-part answer's collection: 1290 when every part came.
    uint16_t collect_result = 0;
    // The last status answer, as judged once its own exchanges (restores, collection) were
    // done: the unit it belongs to by its unit byte (0 when the exchange brought no status),
    // and whether the print unit held it back during a write (bit 0x80 of its second byte,
    // which the decoding clears in rx_frame).
    uint16_t status_unit = 0;
    bool status_held = false;
    // Guards the delivery of stored statuses: the records, latched_status, the waiting
    // records, the status marks where a status is stored or delivered, and the hand-over of
    // a background print's 1290. Held only for those few fields, never across an exchange,
    // so that a status call with a record stored delivers it at once whoever holds link_sem.
    std::mutex status_mu;
    // Set by the answer check: the status being stored answered the poll that acknowledges
    // an earlier one (see acknowledging).
    bool answers_ack = false;
    // True while a transaction start checks the printer: its own polls replace what they
    // store (a status after the power-on status it follows), as nothing was reported yet.
    bool starting = false;
    // True while the poll that acknowledges a status is out and no status has answered it:
    // one that does (instead of the plain acknowledgement) waits behind the status it
    // follows, even in a write or a transaction start, since the exchange then fails (1286)
    // and reports neither. Taken by the check of that status, or cleared after the poll.
    bool acknowledging = false;
    // A power-on status is acknowledged before the printer gets anything else: the code
    // page and fonts it calls for are restored by Poll_Unit after its acknowledging poll.
    // What is due, with the power-on answer as it came (the restore reads it back).
    bool cp_restore_due = false;
    bool font_restore_due = false;
    uint8_t due_model = 0;
    uint8_t due_level = 0;
    uint8_t due_rems_level = 0;
    uint8_t por_frame[kRxFrameSize] = {};
    uint8_t rems_cmd[256] = {};
    uint8_t micr_cmd[256] = {};
    // The background print of this process on the slot: a copy of the data, its length and
    // the handle to print through, written before thread_idle_event is reset and the
    // thread started; the thread releases the copy. bg_slot is the thread's argument.
    // Held through a whole hand-over, so that two threads writing at once in background mode
    // take turns: the wait for the idle event and its reset are one step.
    std::mutex bg_mu;
    uint8_t* bg_data = nullptr;
    uint16_t bg_len = 0;
    uint32_t bg_handle = 0;
    int bg_slot = 0;
    // This process's descriptor of the slot's trace section, opened at first use and
    // again at an open that finds the section made anew. Records are written under
    // trace_mu (and the section's own lock among processes).
    std::mutex trace_mu;
    int trace_fd = -1;
    bool trace_open_failed = false;
};

struct ProcessData {
    explicit ProcessData(const char* lock_name) : global_lock(lock_name) {}
    prt::plat::NamedLock global_lock;
    SlotLocal slot[kSlots];
    // This process as the shared block records it.
    uint32_t pid = 0;
    uint64_t start = 0;
};

// Set while the driver is attached in this process; null otherwise.
extern SharedData* g_shared;
extern ProcessData* g_proc;

// Fields that a background print thread and the caller's thread both touch
// (`pending_result`, `trans_mode`) are read and written through these.
template <typename T>
T load(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <typename T>
void store(T& field, T v) {
    __atomic_store_n(&field, v, __ATOMIC_RELEASE);
}

inline SlotShared& S(int slot) { return g_shared->slot[slot]; }
inline SlotLocal& L(int slot) { return g_proc->slot[slot]; }

// Attaches this process to the namespace's shared block and creates the per-process
// objects. Returns false (and the driver answers 1292 everywhere) when the block cannot
// be had, for instance because a build of another layout is using it.
bool Process_Attach();
void Process_Detach();

// Guards (see Guard). Set records this process as the setter before the value, and Clear
// drops the value first, so that a kill at any point leaves a guard that reads sound.
void Guard_Set(Guard& g, uint32_t value);
void Guard_Clear(Guard& g);
// The guard's value; 0 when it is clear or its setter has died (the guard is then cleared
// and "Dead guard      " traced in `slot`'s log with the dead process's pid).
uint32_t Guard_Value(Guard& g, int slot);

// The transaction owner of a slot, as the calling process and `handle`.
bool Is_Owner(const SlotShared& s, uint32_t handle);
void Set_Owner(SlotShared& s, uint32_t handle);
// The close that a holder of the slot's transaction never made: clears what it left.
void Clear_Transaction(SlotShared& s);

// The link with the slot's printer is in an unknown state (a process died with the printer
// open, perhaps in the middle of a frame, or the port now leads elsewhere): the next
// transaction start meets the printer as on first contact, with a break and a link reset.
// `why` goes into the "Link in doubt   " trace record (a pid, or 0 for another device).
void Link_In_Doubt(int slot, uint32_t why);
// At an open that has the port: notes the device and baud rate the slot now talks over,
// and puts the link in doubt when they differ from those of the slot's last open.
void Note_Line(int slot, const char* device, uint16_t baud);

}  // namespace prtlink
