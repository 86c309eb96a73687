// Data files the driver reads (code-page definitions, fonts): found by name, whatever its
// case, along a fixed list of directories, and read whole. A symbolic link on the way to one
// is followed only when the link belongs to the caller or root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/state_objects.h"

namespace prt::plat {

// A file whose name matched but that find_data_file passed over: these files shape what is
// printed, so one that others may write, or that belongs to a user who is neither the
// caller nor root, is not used.
struct PassedOver {
    std::string path;
    Fault fault;  // kWritableByOthers or kForeignOwner
};

// Whether a data file with these attributes may be used (see PassedOver).
bool data_file_trusted(uid_t owner, mode_t mode);

// The first file whose name matches `name` case-insensitively in: the running program's
// directory, the current directory, $PRT_CONFIG_DIR (default /etc/prtlink), the data
// directory of the installation this library belongs to (<prefix>/share/prtlink,
// install_dir.h), /usr/local/share/prtlink, /usr/share/prtlink, then each directory of
// PATH, that data_file_trusted allows, reached through no symbolic link of another user's;
// the ones passed over go to `passed` (when given; a refused link as kForeignOwner).
// Empty when there is none.
std::string find_data_file(const std::string& name, std::vector<PassedOver>* passed = nullptr);

// A data file open for reading, closed when destroyed. It takes no lock: no other reader
// of the file can keep it from being opened.
class DataFile {
public:
    DataFile() = default;
    ~DataFile();
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;

    // False when the file cannot be opened, is not a regular file, is not to be trusted
    // (data_file_trusted: it may have changed since it was found), or is reached through a
    // symbolic link of another user's.
    bool open(const std::string& path);
    bool is_open() const { return fd_ >= 0; }
    // Reads the whole file into `out`; false (and `out` empty) when reading fails or the
    // file is larger than 16 MiB.
    bool read_all(std::vector<uint8_t>* out);
    void close();

private:
    int fd_ = -1;
};

}  // namespace prt::plat
