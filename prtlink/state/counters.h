// Counters that outlive the processes: a small file ("prtlink.counters", beside the shared
// block) mapped by every process that has the driver loaded. It keeps, per printer, the
// link counters of both units, the power-on resets seen and when the last one came, the
// completions of the operations that talk to the printer by class, and the time of the
// last print write that succeeded. It is cleared only when the machine restarts (the boot
// id in its header differs) or a file of another layout is found with nobody using it.
//
// Updates are atomic adds on the mapping: no lock, no allocation, no system call. When the
// file cannot be had the driver works as before and counts nothing here.
#pragma once

#include <cstdint>

namespace prtlink {

constexpr uint32_t kCountersMagic = 0x544E4350u;  // "PCNT"
constexpr uint32_t kCountersVersion = 1;
// Two literals: a 16-character literal in the driver reads as a trace tag.
constexpr char kCountersName[] = "prtlink" ".counters";

// Classes of completion codes, as the metrics label them.
enum CompletionClass : int {
    kClassOk = 0,
    kClassDevice,         // the printer reported a status, error, exception or reset
    kClassCommunication,  // no valid answer: switched off, cable, line, failed restore
    kClassRefused,        // the driver refused the call: handle, parameters, owner, unit
    kClassInternal,       // a system call failed, or a code that is not listed
    kClassCount
};
const char* Completion_Class_Name(int cls);
int Completion_Class(uint16_t code);

// Index into PersistSlot::unit[u]: the same events as the shared block's unit_counters.
enum UnitCounter : int {
    kCountError = 0,     // error status without power-on reset
    kCountErrorPor = 1,  // error status with power-on reset
    kCountResync = 2,    // resync events
    kCountLinkReset = 3  // resyncs with link reset
};

struct PersistSlot {
    uint64_t unit[2][4];
    uint64_t por_count;        // print-unit power-on resets seen
    int64_t last_por_time;     // Unix seconds, 0: none seen
    uint64_t completions[kClassCount];
    int64_t last_print_time;   // Unix seconds of the last print write that returned 0
    // The print unit's last status record (words 0, 1, 2 at bits 0, 16, 32) and when it
    // came: a printer reports a condition (no paper, cover open) once, when it arises.
    uint64_t last_status;
    int64_t last_status_time;
    uint64_t reserved[2];
};

struct PersistFile {
    uint32_t magic;
    uint32_t version;
    uint32_t size;
    uint32_t reserved;
    char boot_id[40];  // /proc/sys/kernel/random/boot_id when the file was set up
    PersistSlot slot[4];
};

// The machine's boot id (36 characters and a NUL); empty string when unknown.
void Counters_Boot_Id(char out[40]);

// Maps the file (at driver attach) and unmaps it (at detach).
void Counters_Attach();
void Counters_Detach();

// slot 0..3, unit 1 print unit or 2 REMS unit. Do nothing while the file is not mapped.
void Counters_Unit_Event(int slot, uint16_t unit, int which);
void Counters_Power_On(int slot);
// The print unit's status record just stored; one that reports nothing is not kept.
void Counters_Status(int slot, const uint16_t record[3]);
// The completion of an operation on `slot`; `print_write`: a write to the print unit.
void Counters_Completion(int slot, uint16_t code, bool print_write = false);

}  // namespace prtlink
