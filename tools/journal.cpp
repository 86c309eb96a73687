/*
 * Builds structured journal entries from an Entry. The kEvents table gives each Event its name,
 * message id and syslog priority; fields() puts an entry's known values in a fixed order. encode()
 * turns those fields into a native-protocol datagram, which send() writes to socket_path(), and
 * json_object() turns them into one JSON line instead. available() only checks that a socket file
 * is present, and the socket path is read from the environment at each call.
 */
#include "tools/journal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "prtsvc.h"

namespace prt::journal {

namespace {

struct EventInfo {
    Event event;
    const char* name;
    const char* id;  // generated once with systemd-id128 new; never change one
    int priority;
};

// info() searches this table in order; the rows of Other and Failure have empty ids, so fields()
// gives them no MESSAGE_ID.
constexpr EventInfo kEvents[] = {
    {Event::Other, "message", "", 6},
    {Event::DocumentStart, "document-start", "4c795a9d5fa245f69b3fe1d7013f0799", 6},
    {Event::DocumentEnd, "document-end", "d0c6e9ddd0e240cd8784bb25c66afa47", 6},
    {Event::PaperWait, "paper-wait", "2645306f608940d7a7eb02851245a7d3", 5},
    {Event::PrinterEvent, "printer-event", "dde06a330a9a4d11ae012442a1b4f2ea", 4},
    {Event::PowerOff, "power-off", "5988b383a1e84b7a97c26d1c22ea94f7", 3},
    {Event::CommFailure, "communication-failure", "ca4b4cf63f7441dc94c4793c20a3bbef", 3},
    {Event::UserEnded, "ended-by-user", "5e88f3ee40a741c6be38aa9d0acdf949", 4},
    {Event::Failure, "failure", "", 3},
};

const EventInfo& info(Event e) {
    for (const EventInfo& i : kEvents) {
        if (i.event == e) return i;
    }
    // An Event with no row falls back to Other: name "message", priority 6, no id.
    return kEvents[0];
}

constexpr const char* kDefaultSocket = "/run/systemd/journal/socket";


}  // namespace

std::string_view message_id(Event e) { return info(e).id; }
std::string_view event_name(Event e) { return info(e).name; }
int priority(Event e) { return info(e).priority; }

// A code that prtsvc_code_lookup does not know keeps `otherwise`; power-on reset is checked first,
// so a code that is also of the communication class gives PowerOff.
Event event_for_code(uint16_t code, Event otherwise) {
    const prtsvc_code_info* info = prtsvc_code_lookup(code);
    if (info == nullptr) return otherwise;
    if (info->power_on_reset != 0) return Event::PowerOff;
    if (info->code_class == PRTSVC_CLASS_COMMUNICATION) return Event::CommFailure;
    return otherwise;
}

std::vector<Field> fields(const Entry& e, std::string_view identifier) {
    std::vector<Field> f;
    f.emplace_back("MESSAGE", e.message);
    f.emplace_back("PRIORITY", std::to_string(priority(e.event)));
    f.emplace_back("SYSLOG_IDENTIFIER", std::string(identifier));
    if (!message_id(e.event).empty()) f.emplace_back("MESSAGE_ID", std::string(message_id(e.event)));
    f.emplace_back("PRTLINK_EVENT", std::string(event_name(e.event)));
    // A printer, unit or page of 0 or less counts as unknown and is left out.
    if (e.printer > 0) f.emplace_back("PRTLINK_PRINTER", std::to_string(e.printer));
    if (e.unit > 0) f.emplace_back("PRTLINK_UNIT", std::to_string(e.unit));
    if (e.code) {
        f.emplace_back("PRTLINK_CODE", std::to_string(*e.code));
        // The code and its class are added whenever a code is set; its name is added only when one
        // came with it.
        if (!e.code_name.empty()) f.emplace_back("PRTLINK_CODE_NAME", e.code_name);
        f.emplace_back("PRTLINK_CODE_CLASS", prtsvc_class_name(prtsvc_code_class(*e.code, 0)));
    }
    if (e.document) f.emplace_back("PRTLINK_DOCUMENT", *e.document);
    if (e.page > 0) f.emplace_back("PRTLINK_PAGE", std::to_string(e.page));
    return f;
}

std::string encode(const std::vector<Field>& f) {
    std::string d;
    // Example: ("PRIORITY","6") gives "PRIORITY=6\n", while ("MESSAGE","a\nb") gives "MESSAGE\n",
    // the bytes 03 00 00 00 00 00 00 00, "a\nb" and "\n".
    for (const auto& [key, value] : f) {
        d += key;
        if (value.find('\n') == std::string::npos) {
            d += '=';
            d += value;
        } else {
            d += '\n';
            uint64_t n = value.size();
            for (int i = 0; i < 8; ++i, n >>= 8) d += static_cast<char>(n & 0xFF);
            d += value;
        }
        d += '\n';
    }
    return d;
}

std::string json_object(const std::vector<Field>& f, std::string_view time) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (!time.empty()) j["time"] = std::string(time);
    // Keys keep the order of `f` after "time"; a repeated key would overwrite the earlier value in
    // its first place, but fields() gives each key once.
    for (const auto& [key, value] : f) j[key] = value;
    // Bytes that are no UTF-8 become U+FFFD.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string socket_path() {
    const char* v = std::getenv("PRT_JOURNAL_SOCKET");
    return v != nullptr && *v != '\0' ? v : kDefaultSocket;
}

bool available() {
    struct stat st {};
    return ::stat(socket_path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool send(const Entry& e, std::string_view identifier) {
    const std::string path = socket_path();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that does not fit sun_path with its terminating zero is refused rather than cut
    // short.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const std::string d = encode(fields(e, identifier));
    // Our entries are small (a name is at most 255 bytes): a datagram always holds one,
    // so the journal's descriptor-passing form for large entries is not needed.
    const ssize_t n = ::sendto(fd, d.data(), d.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    // With MSG_DONTWAIT a full journal queue fails at once instead of blocking; any failed or
    // short send gives false, so the caller logs to syslog instead.
    return n == static_cast<ssize_t>(d.size());
}

}  // namespace prt::journal
