// The settings file "KVR73x5.INI": [Buffer] Length and UseBuffer, [Messages] ShowMessages
// and ShowExceptionMessages. Read afresh at every document start; never written.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvr8260/internal.h"
#include "platform/names.h"

namespace kvr {

Switches g_switches;

namespace {

constexpr const char* kIniName = "KVR73x5.INI";
// A settings file is a few lines; anything larger is not one and counts as missing.
constexpr size_t kMaxIniSize = 1u << 20;

constexpr int32_t kDefaultLength = 256;
constexpr int32_t kDefaultSwitch = 1;

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The file's path in the configuration directory, matched without regard to case. An
// exact match wins; otherwise the first match in name order, so the choice is stable.
std::optional<std::string> find_ini() {
    const std::string dir = prt::plat::config_dir();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    std::vector<std::string> matches;
    while (const dirent* e = ::readdir(d)) {
        if (::strcasecmp(e->d_name, kIniName) == 0) matches.emplace_back(e->d_name);
    }
    ::closedir(d);
    if (matches.empty()) return std::nullopt;
    std::sort(matches.begin(), matches.end());
    auto exact = std::find(matches.begin(), matches.end(), kIniName);
    return dir + "/" + (exact != matches.end() ? *exact : matches.front());
}

// The whole file, or nothing when it cannot be read, is not a regular file or is too large.
std::optional<std::string> read_file(const std::string& path) {
    // Non-blocking, so that a FIFO of that name cannot hold the document start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxIniSize) {
        ::close(fd);
        return std::nullopt;
    }
    std::string data;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > kMaxIniSize) {  // grew while we read it
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return data;
}

// A private profile: sections and keys matched without regard to case, as Windows does;
// the first section of a name is the one searched, and in it the first key of a name.
class IniFile {
  public:
    explicit IniFile(std::string text) : text_(std::move(text)) {}

    std::optional<std::string_view> value(std::string_view section, std::string_view key) const {
        bool in_section = false;
        bool seen_section = false;
        std::string_view rest(text_);
        while (!rest.empty()) {
            const size_t eol = rest.find('\n');
            const std::string_view raw = rest.substr(0, eol);
            rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
            const std::string_view line = Trim(raw);
            if (line.empty() || line.front() == ';') continue;
            if (line.front() == '[') {
                const size_t close = line.find(']');
                if (close == std::string_view::npos) continue;  // malformed: skipped
                if (in_section) return std::nullopt;            // left the first match
                in_section = !seen_section && same_name(Trim(line.substr(1, close - 1)), section);
                seen_section = seen_section || in_section;
                continue;
            }
            if (!in_section) continue;
            const size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;  // malformed: skipped
            const std::string_view name = Trim(line.substr(0, eq));
            if (!name.empty() && same_name(name, key)) return Trim(line.substr(eq + 1));
        }
        return std::nullopt;
    }

  private:
    std::string text_;
};

// A 32-bit integer: optional sign, then decimal digits, or hexadecimal digits after 0x,
// 0X or $. The whole value must be the number; anything else is not a number.
std::optional<int32_t> parse_int(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (!s.empty() && s.front() == '$') {
        base = 16;
        s.remove_prefix(1);
    } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (const char c : s) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    if (base == 10 && v > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return std::nullopt;
    // Hexadecimal spells the 32-bit pattern: $FFFFFFFF is -1.
    const auto bits = static_cast<uint32_t>(v);
    return static_cast<int32_t>(negative ? 0u - bits : bits);
}

int32_t read_int(const std::optional<IniFile>& ini, std::string_view section, std::string_view key,
                 int32_t fallback) {
    if (!ini) return fallback;
    const auto text = ini->value(section, key);
    if (!text) return fallback;
    return parse_int(*text).value_or(fallback);
}

}  // namespace

std::string_view Trim(std::string_view s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

void ReadSettings(TKVR8260Data* ctx) {
    std::optional<IniFile> ini;
    if (const auto path = find_ini()) {
        if (auto text = read_file(*path)) ini.emplace(std::move(*text));
    }
    ctx->OutLimit = read_int(ini, "Buffer", "Length", kDefaultLength);
    g_switches.UseBuffer = read_int(ini, "Buffer", "UseBuffer", kDefaultSwitch) != 0;
    g_switches.ShowMessages = read_int(ini, "Messages", "ShowMessages", kDefaultSwitch) != 0;
    g_switches.ShowExceptionMessages =
        read_int(ini, "Messages", "ShowExceptionMessages", kDefaultSwitch) != 0;
}

}  // namespace kvr
