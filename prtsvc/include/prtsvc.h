/* prtsvc.h: the stack's own services for the programs around the driver (prtctl, the CUPS
 * backend, the Python package, the journal writer) and for the document library.
 *
 * One table holds every completion code with its name, message and class; each program
 * derives what it shows or does with a code from it (an exit status, an exception class, a
 * journal field, the document library's reaction). Plain C, no allocation, callable from
 * any thread.
 */
#ifndef PRTSVC_H
#define PRTSVC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PRTSVC_BUILD)
#define PRTSVC_EXPORT __attribute__((visibility("default")))
#else
#define PRTSVC_EXPORT
#endif

/* What a failed call means for the application. */
enum prtsvc_class {
    PRTSVC_CLASS_OK = 0,             /* the call succeeded */
    PRTSVC_CLASS_COMMUNICATION = 1,  /* no valid answer from the printer: power, cable, line */
    PRTSVC_CLASS_PRINTER_STATUS = 2, /* the printer reported an error, exception or status */
    PRTSVC_CLASS_REFUSED = 3,        /* the driver refused the call: parameters, unit, handle */
    PRTSVC_CLASS_BUSY = 4,           /* another process, handle or transaction has the printer */
    PRTSVC_CLASS_INTERNAL = 5        /* a system call failed in the driver, or an unknown value */
};

/* What the document library does when a call of a document returns the code. */
enum prtsvc_doc_action {
    PRTSVC_DOC_GO_ON = 0,         /* nothing: the document goes on */
    PRTSVC_DOC_PRINTER_FAULT = 1, /* the printer reported a fault: read its status, ask */
    PRTSVC_DOC_STATUS = 2,        /* a status waits to be read */
    PRTSVC_DOC_END = 255          /* the document cannot go on */
};

/* The call is a transaction start (PrtBeginTrans): 1294 there means another process holds
 * the printer (busy), elsewhere that this handle holds no transaction (refused). */
#define PRTSVC_AT_TRANSACTION_START 1u

struct prtsvc_code_info {
    uint16_t code;
    const char* name;    /* "PRT_COMM_ERROR" */
    const char* message; /* the document library's text; 476's holds "\r\n" */
    int code_class;      /* enum prtsvc_class */
    int doc_action;      /* enum prtsvc_doc_action */
    int power_on_reset;  /* 1: the code reports that the printer was switched off and on */
};

/* The number of completion codes, and the i-th in ascending order (0 <= i < count); NULL
 * past the end. */
PRTSVC_EXPORT size_t prtsvc_code_count(void);
PRTSVC_EXPORT const struct prtsvc_code_info* prtsvc_code_at(size_t i);
/* The entry of a completion code; NULL for a value that is none. */
PRTSVC_EXPORT const struct prtsvc_code_info* prtsvc_code_lookup(unsigned code);

/* The class of `code` returned by a call; `flags` PRTSVC_AT_TRANSACTION_START or 0. A value
 * that is no completion code is INTERNAL. */
PRTSVC_EXPORT int prtsvc_code_class(unsigned code, unsigned flags);
/* "ok", "communication", "printer status", "refused", "busy", "internal"; NULL for a value
 * that is no class. */
PRTSVC_EXPORT const char* prtsvc_class_name(int code_class);
/* The document library's reaction to `code`; GO_ON for a value that is no completion code. */
PRTSVC_EXPORT int prtsvc_code_doc_action(unsigned code);
/* The name ("PRT_COMM_ERROR"), NULL for a value that is no completion code; the message,
 * "Unknown error" for such a value. */
PRTSVC_EXPORT const char* prtsvc_code_name(unsigned code);
PRTSVC_EXPORT const char* prtsvc_code_message(unsigned code);

/* The printer models the driver knows, by the model code of the print unit's power-on
 * status. `name` is the model number the driver's font file for the model is named by
 * ("7325-3" for 0x1C, font file P7325-3.PCH); NULL for 0x40, which has no font file and
 * goes by its code. */
struct prtsvc_model_info {
    uint8_t code;
    const char* name;
};

/* The number of models, and the i-th in ascending order of code (0 <= i < count); NULL past
 * the end. */
PRTSVC_EXPORT size_t prtsvc_model_count(void);
PRTSVC_EXPORT const struct prtsvc_model_info* prtsvc_model_at(size_t i);
/* The model number of `code` ("7325-3" for 0x1C); NULL for a code that has none: 0x40, 0
 * (no model yet: the driver has not seen the printer's power-on status), any other value. */
PRTSVC_EXPORT const char* prtsvc_model_name(unsigned code);

/* A process that holds a lock of the driver's (a flock), from the kernel's lock table
 * (/proc/locks) and /proc/PID: they name it whether or not it recorded anything itself. */
struct prtsvc_holder {
    int32_t pid;
    char state;    /* its state letter: 'T' stopped, 't' stopped by a debugger, 'R', 'S'...;
                      '?' when it has ended since */
    char name[27]; /* its command name (/proc/PID/comm); empty when gone */
};

#define PRTSVC_MAX_HOLDERS 8

/* The driver's open lock ("WPRAM1"): every open, look-up and close of every process waits
 * for it, so a holder that never lets go (stopped with Ctrl-Z, in a debugger) stops them
 * all. */
struct prtsvc_lock_view {
    int free;          /* 1: it could be had within the time given */
    unsigned count;    /* holders in `holders` when it could not */
    struct prtsvc_holder holders[PRTSVC_MAX_HOLDERS];
    char text[768];    /* "the driver's open lock (WPRAM1) is held by process 4711 (prtctl),
                          which is stopped (state T)"; empty when free */
    char hint[384];    /* what to do about it; empty when free */
};

/* Waits at most `wait_ms` (0: one try) for the open lock of this namespace to be free; takes
 * it only for a moment, shared, so that it keeps nobody out. A lock file that does not exist,
 * or a state directory that is missing or refused, is free: the driver then says itself what
 * is wrong. Nothing is created. Returns `out->free`, or -1 for a null `out`. */
PRTSVC_EXPORT int prtsvc_open_lock(uint32_t wait_ms, struct prtsvc_lock_view* out);
/* Fills `text` and `hint` of a view from its `count` and `holders` (for a view put together
 * by the caller). 0, or -1 for a null `view`. */
PRTSVC_EXPORT int prtsvc_lock_words(struct prtsvc_lock_view* view);
/* The process `pid` as /proc shows it. Returns 1, or 0 when it has ended (`state` '?'). */
PRTSVC_EXPORT int prtsvc_process(int32_t pid, struct prtsvc_holder* out);
/* "process 4711 (prtctl), which is stopped (state T)". 0, or -1 for a null argument. */
PRTSVC_EXPORT int prtsvc_holder_text(const struct prtsvc_holder* h, char* buf, size_t size);
/* The processes that hold (`waiters` 0) or wait for (`waiters` 1) a flock on the file
 * `dev`/`ino`, from a lock table in the format of /proc/locks (NULL: the kernel's own).
 * Stores at most `max` into `pids`; returns how many there are, -1 when the table cannot be
 * read. */
PRTSVC_EXPORT int prtsvc_flock_pids(const char* table, uint64_t dev, uint64_t ino, int waiters,
                                    int32_t* pids, unsigned max);

/* Why a printer could not be opened, or why its line failed. */
enum prtsvc_cause {
    PRTSVC_CAUSE_FREE = 0,        /* the port opens now: it was in use for a moment */
    PRTSVC_CAUSE_BUSY = 1,        /* another process has the port */
    PRTSVC_CAUSE_REFUSED = 2,     /* nobody listens at the port server's address */
    PRTSVC_CAUSE_TIMEOUT = 3,     /* the port server does not answer */
    PRTSVC_CAUSE_NEGOTIATION = 4, /* the address serves no RFC 2217 serial port */
    PRTSVC_CAUSE_IN_USE = 5,      /* the port server's serial port has another client */
    PRTSVC_CAUSE_NO_DEVICE = 6,   /* no such device, or no port behind it */
    PRTSVC_CAUSE_PERMISSION = 7,  /* the device is not open to this user */
    PRTSVC_CAUSE_NOT_A_TTY = 8,   /* the device is no serial port */
    PRTSVC_CAUSE_BAD_ADDRESS = 9, /* the rfc2217:// address cannot be read */
    PRTSVC_CAUSE_UNRESOLVED = 10, /* the host name does not resolve */
    PRTSVC_CAUSE_SYSTEM = 11,     /* another refusal of the system (the text says which) */
    PRTSVC_CAUSE_NOT_CONFIGURED = 12, /* no section for the printer, and its default port fails */
    PRTSVC_CAUSE_STATE_REFUSED = 13,  /* the driver refused its state directory or objects */
    PRTSVC_CAUSE_BAD_PRINTER = 14,    /* the driver knows no such printer ID */
    PRTSVC_CAUSE_BROKEN = 15,         /* the connection to the port server broke */
    PRTSVC_CAUSE_CLOSED = 16,         /* the port server closed the connection */
    PRTSVC_CAUSE_HUNG_UP = 17,        /* the tty hung up */
    PRTSVC_CAUSE_HELD = 18,           /* a lock the open needs is held by process `pid` */
    PRTSVC_CAUSE_STOPPED_HOLDER = 19  /* ... by process `pid`, which is stopped: it is held
                                         until that process goes on or ends */
};

struct prtsvc_diagnosis {
    int cause;         /* enum prtsvc_cause */
    int waiting_helps; /* 1: the port is held now, a wait may get it; 0: waiting cannot help */
    char kind[24];     /* "refused", "no-device", "not-configured"... */
    char text[512];    /* "cannot open its port COM1 (rfc2217://127.0.0.1:4051): connection refused by ..." */
    char hint[768];    /* what to do about it; empty when there is nothing to add */
    int32_t pid;       /* HELD, STOPPED_HOLDER, BUSY: the holder when it is known, else 0 */
};

/* A printer's port as the driver reads it from the registry. */
struct prtsvc_port {
    uint32_t printer;
    uint32_t com;            /* the ComPort of its key, else the printer's number */
    int configured;          /* 1: the registry has the printer's key */
    char device[256];        /* "/dev/ttyUSB0", "rfc2217://host:port" */
    char key[96];            /* HKEY_CLASSES_ROOT\QTX_SBCS_FINANCE_PRINTERS\PRINTER_<n> */
    char registry[512];      /* the registry file */
    char unread[128];        /* why the registry file was not read, or empty */
    char defaults_hint[768]; /* for a printer without its key: that the defaults apply */
};

/* 0, or -1 for a null `out` or a failure inside. */
PRTSVC_EXPORT int prtsvc_port_config(uint32_t printer, struct prtsvc_port* out);
/* Why `device` cannot be opened: the address is checked as written, then the port is opened
 * as the driver opens it (and closed at once), for at most `limit_ms`. Returns the cause. */
PRTSVC_EXPORT int prtsvc_diagnose_device(const char* device, uint32_t limit_ms,
                                         struct prtsvc_diagnosis* out);
/* Why the open of `printer` failed with `code` (1281, 1292, 1298): the driver's state, the
 * printer's configuration, then its port (prtsvc_diagnose_device). Returns the cause. */
PRTSVC_EXPORT int prtsvc_diagnose_open(uint32_t printer, unsigned code, uint32_t limit_ms,
                                       struct prtsvc_diagnosis* out);
/* After a call on an open printer failed: whether its line is gone, seen on the port's
 * descriptor (`handle`, in this process) without reading from it. 1 gone (`out` says why),
 * 0 the line looks intact. */
PRTSVC_EXPORT int prtsvc_diagnose_line(uint32_t handle, const char* device,
                                       struct prtsvc_diagnosis* out);

/* Why the document library ended (or is about to end) a document. */
enum prtsvc_end_kind {
    PRTSVC_END_NONE = 0,          /* nothing ended a document in this thread */
    PRTSVC_END_CALL_FAILED = 1,   /* a driver call returned a code that ends the document */
    PRTSVC_END_PRINTER_EVENT = 2, /* the printer reported an event (cover, key, reset...) */
    PRTSVC_END_USER = 3,          /* canceled at the paper prompt or at the monitor */
    PRTSVC_END_STREAM = 4,        /* the print stream is at fault (cut off, a bad count) */
    PRTSVC_END_OTHER = 5          /* the library's settings (the monitor's AutoExec), ... */
};

struct prtsvc_document_end {
    int kind;           /* enum prtsvc_end_kind */
    char call[24];      /* the failing driver call, "PrtWriteDevice"; empty when none */
    uint16_t code;      /* its completion code */
    int32_t page;       /* the page the document was at; 0 before the first */
    int has_record;     /* 1: `record` holds the printer's status record */
    uint16_t record[3]; /* exception, error and detail word */
    char event[24];     /* for a printer event: "cover-open", "power-on-reset", "end-of-sheet",
                           "start-1-key", ..., "unnamed"; "paper-canceled",
                           "monitor-canceled" for the user; else empty */
};

/* The document library notes the reason in the calling thread before it shows its message
 * (a prompt) and ends the document: the consumer reads it in the same thread, in its
 * prompt handler or after the call returned. A document start clears it. */
PRTSVC_EXPORT void prtsvc_note_document_end(const struct prtsvc_document_end* end);
PRTSVC_EXPORT void prtsvc_clear_document_end(void);
/* The last reason noted in this thread (kind NONE when none); returns its kind. */
PRTSVC_EXPORT int prtsvc_last_document_end(struct prtsvc_document_end* out);

/* A read-only view of the driver's machine-wide state: nothing is changed, no printer is
 * opened. Each part is read only when its layout is the one this library knows (magic,
 * version, size); otherwise it reads as absent. */
struct prtsvc_printer_state {
    int other_user;     /* 1: a live process other than this one has the printer open */
    uint32_t user_pid;  /* one such process */
    uint8_t model;      /* what the driver saw last: print unit model and level */
    uint8_t level;
    uint16_t status[3]; /* the print unit's last status record */
    uint16_t por_count;
};

/* Classes of completions in the counters: ok, device, communication, refused, internal. */
#define PRTSVC_COMPLETION_CLASSES 5

struct prtsvc_printer_counters {
    uint64_t unit[2][4]; /* per unit: error statuses, with power-on reset, resyncs, link resets */
    uint64_t por_count;  /* power-on resets seen since the machine started */
    int64_t last_por_time;
    uint64_t completions[PRTSVC_COMPLETION_CLASSES];
    int64_t last_print_time;
    uint64_t last_status; /* words 0, 1, 2 at bits 0, 16, 32 */
    int64_t last_status_time;
};

/* 1 read, 0 absent (no process has the driver loaded, or another layout), -1 bad argument.
 * `printer` 1 to 4. */
PRTSVC_EXPORT int prtsvc_read_printer_state(uint32_t printer, struct prtsvc_printer_state* out);
/* 1 read, 0 absent (no file, another layout or an earlier boot), -1 bad argument. */
PRTSVC_EXPORT int prtsvc_read_printer_counters(uint32_t printer,
                                               struct prtsvc_printer_counters* out);
/* "ok", "device", ...; NULL past the last class. */
PRTSVC_EXPORT const char* prtsvc_completion_class_name(int k);

/* The device status record (exception, error, detail word) the driver makes of a unit's
 * status bytes: the print unit's d0..d4 (`bytes` at d0, `model` the print unit's model), or
 * the REMS unit's answer (`bytes` at its data byte 0, `model` unused). 0, or -1 for another
 * unit or a null pointer. */
PRTSVC_EXPORT int prtsvc_status_record(int unit, uint8_t model, const uint8_t* bytes,
                                       uint16_t record[3]);

/* The print stream's grammar, without I/O. */
enum prtsvc_item_kind {
    PRTSVC_ITEM_TEXT = 0,         /* a byte of text or a control byte other than a form feed */
    PRTSVC_ITEM_FORM_FEED = 1,    /* the end of a page */
    PRTSVC_ITEM_TRANSACTION = 2,  /* ESC @ */
    PRTSVC_ITEM_PAGE_START = 3,   /* ESC C: the library waits for a sheet */
    PRTSVC_ITEM_CODE_PAGE = 4,    /* ESC O p */
    PRTSVC_ITEM_FORMAT = 5,       /* the other sequences the printer takes (ESC E, ESC - n...) */
    PRTSVC_ITEM_BIT_IMAGE = 6,    /* ESC K / L / Z count M data */
    PRTSVC_ITEM_END_OR_WRITE = 7, /* ESC M, ESC N: the byte after it decides */
    PRTSVC_ITEM_DROPPED = 8       /* ESC and any other byte: nothing */
};

struct prtsvc_item {
    int kind;         /* enum prtsvc_item_kind */
    size_t length;    /* bytes it takes; all of `n` when it is not complete */
    int complete;     /* 0: the stream ends inside it */
    int32_t count;    /* a bit image's data bytes as written; -1 when not (yet) a number */
    size_t count_end; /* a bit image's 'M' after the count text; 0 before it has come */
};

/* The kind of ESC `letter`, and in `head` (when not null) its length: 2 or 3 bytes, 0 for a
 * bit image (its count text runs to an 'M', then count % 65536 data bytes). */
PRTSVC_EXPORT int prtsvc_escape_kind(uint8_t letter, size_t* head);
/* A bit image's count text: blanks, a sign, decimal digits or '$' and hexadecimal digits,
 * nothing else, not negative. 1 with `*out` set, 0 when it is no number. */
PRTSVC_EXPORT int prtsvc_parse_count(const uint8_t* text, size_t n, int32_t* out);
/* The item at the start of the `n` bytes at `s`. Returns `out->complete`. A bit image whose
 * count is no number is complete at its 'M'. */
PRTSVC_EXPORT int prtsvc_next_item(const uint8_t* s, size_t n, struct prtsvc_item* out);

/* The version of the library, PRTSTACK_VERSION of the build it came from; the Python package
 * and the tools refuse a library of another version. */
PRTSVC_EXPORT long prtsvc_version(void);

#ifdef __cplusplus
}
#endif

#endif /* PRTSVC_H */
