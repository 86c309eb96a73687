// Talking to kvrmon beside the document library: the messages a tool sends it, in the
// library's 257-byte layout (byte 0 the code, byte 1 the text length, then the text) over
// the same socket.
//
//   kMsgWatch   from a program that prints (prtctl document): its bound for the paper
//               waits of its own process, in milliseconds as text ("0": end every wait at
//               once, "-1": no bound of its own). kvrmon replies "1" and keeps the
//               connection: it sends kNoticeWait when a paper wait of that process starts
//               (text: the page number; after it the limit in force, "MS BY" with the
//               milliseconds and where they come from, or "-1" for none) and kNoticeEnded
//               when kvrmon ends one (text: why), until the program closes the connection. A
//               monitor that does not know the message replies with another text.
//   kMsgCancel  from `kvrmon --cancel [PID]`: ends the paper waits going on (of that
//               process only, with a PID as text). The reply's byte 0 is the number ended,
//               its text says which.
//
// The library's paper wait (message 5) gets the reply "1" (look at the printer again) or
// kReplyCancel, "cancel": the wait is over without a sheet, and the bytes after the text
// hold the reason up to a zero byte; the library then ends the document. (Any other text
// makes the library ask again, as it always has.)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "prtmon.h"

namespace prt::mon {

// The protocol's layout and codes (prtmon.h).
constexpr size_t kMessageSize = PRTMON_MESSAGE_SIZE;
constexpr uint8_t kMsgWatch = PRTMON_WATCH;
constexpr uint8_t kNoticeWait = PRTMON_NOTICE_WAIT;
constexpr uint8_t kNoticeEnded = PRTMON_NOTICE_ENDED;
constexpr uint8_t kMsgCancel = PRTMON_CANCEL;
constexpr const char* kReplyCancel = PRTMON_REPLY_CANCEL;

// Whether a monitor holds the liveness lock of this runtime directory and namespace.
bool monitor_running();

// A connection to the monitor's socket; -1 when none serves it.
int connect_monitor();

// One message with `code` and `text` (cut to 255 bytes), and `after` behind the text as far
// as it fits.
bool send_message(int fd, uint8_t code, const std::string& text, const std::string& after = {});

// One message of at most kMessageSize bytes into `buf` (the rest zeroed), waiting at most
// `timeout_ms` (-1: no limit). Its length; 0 when the peer closed, -1 on time-out or error.
int read_message(int fd, uint8_t* buf, int timeout_ms);

// The text of a message in `buf` of `n` bytes, and the zero-terminated text after it.
std::string message_text(const uint8_t* buf, size_t n);
std::string text_after(const uint8_t* buf, size_t n);

// The process on the other end of a connected socket.
std::optional<pid_t> peer_pid(int fd);

}  // namespace prt::mon
