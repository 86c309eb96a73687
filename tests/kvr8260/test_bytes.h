// Byte strings as the document tests write print streams and read what the driver got, and
// the record of a prompt the library showed.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace kvrtest {

using Bytes = std::vector<uint8_t>;

inline Bytes B(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes Esc(const std::string& s) {
    return Bytes{27} + B(s);
}

struct PromptRecord {
    std::string caption, text;
    int buttons = 0, icon = 0;
};

inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

}  // namespace kvrtest
