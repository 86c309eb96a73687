/* prtmon.h: the messages between the document library, the programs that print and the
 * document monitor kvrmon, on the monitor's SOCK_SEQPACKET socket.
 *
 * Every message is PRTMON_MESSAGE_SIZE bytes: byte 0 the code, byte 1 the length of the
 * text (at most 255), the text, then bytes that belong to the message (the page number of
 * the paper wait, the reason of a cancel), zero to the end.
 */
#ifndef PRTMON_H
#define PRTMON_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define PRTMON_MESSAGE_SIZE 257u

/* The document library's messages (and the monitor's replies to them). */
#define PRTMON_DOC_START 1u  /* text: the document's name */
#define PRTMON_DOC_END 2u
#define PRTMON_PAPER 5u      /* a page waits for a sheet; its number behind the text */
#define PRTMON_EVENT 6u      /* a printer event or a failure ended the document */
/* The tools' messages beside them. */
#define PRTMON_WATCH 64u         /* from a program that prints: its bound for the paper wait */
#define PRTMON_NOTICE_WAIT 65u   /* to a watcher: a paper wait began */
#define PRTMON_NOTICE_ENDED 66u  /* to a watcher: the monitor ended a paper wait */
#define PRTMON_CANCEL 70u        /* from kvrmon --cancel: ends the paper waits going on */
/* The reply that ends a paper wait without a sheet; its reason behind the text. */
#define PRTMON_REPLY_CANCEL "cancel"

/* Fills `msg` with `code`, `text` (cut to 255 bytes) and `after` behind it, as far as it
 * fits: to the message's end, or to one byte before it when `keep_zero` (the reader takes
 * `after` up to a zero byte). The rest is zero. */
static inline void prtmon_encode(uint8_t msg[PRTMON_MESSAGE_SIZE], uint8_t code, const char* text,
                                 size_t text_len, const char* after, size_t after_len,
                                 int keep_zero) {
    const size_t len = text_len < 255u ? text_len : 255u;
    const size_t room = PRTMON_MESSAGE_SIZE - 2u - len - (keep_zero ? 1u : 0u);
    memset(msg, 0, PRTMON_MESSAGE_SIZE);
    msg[0] = code;
    msg[1] = (uint8_t)len;
    if (len > 0) memcpy(msg + 2, text, len);
    if (after_len > 0) memcpy(msg + 2 + len, after, after_len < room ? after_len : room);
}

#endif /* PRTMON_H */
