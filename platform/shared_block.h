// The machine-wide shared block of a library: one instance for every process of the
// namespace that has it attached, a file of the state directory (state_objects.h) mapped by
// each of them, beside the two lock files that track who is attached. The first process
// creates it and runs `init`. With a `keep` hook the block stays when the last process
// detaches, for as long as the state directory does (it is in /run: until the machine
// restarts), and the next process that attaches alone hands it to `keep`, which judges and
// repairs it; without one, or when `keep` declines it, the block is created afresh, and
// without one the last process to detach removes it. A block of another layout (magic,
// version or size differ) is refused while others use it, and replaced when nobody does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace prt::plat {

// The first 16 bytes of every shared block.
struct SharedHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t size;
    uint32_t reserved;
};

class SharedBlock {
public:
    SharedBlock() = default;
    ~SharedBlock() { detach(); }
    SharedBlock(const SharedBlock&) = delete;
    SharedBlock& operator=(const SharedBlock&) = delete;

    // Maps the block named `name` (object_name in names.h). `init` runs on fresh memory
    // (zero-filled, header already written) while no other process can attach. `keep`
    // (may be null) runs on a block left by processes that have all gone, of this layout
    // and passing the state directory's checks, while no other process can attach: it
    // repairs what they left and returns true, or false to have the block made afresh.
    // False on failure, with the refusal noted (last_refusal) and `error` telling the same.
    bool attach(const std::string& name, uint32_t magic, uint32_t version, size_t size,
                void (*init)(void* block), bool (*keep)(void* block), std::string* error);
    void detach();

    // Around a fork (pthread_atfork): a child would otherwise share the parent's open
    // file of the lock that marks it attached, so that a detach in either took them for
    // one user. Before the fork a second lock is taken, which the child keeps as its own
    // and the parent lets go; taken before, it exists whichever of the two goes first.
    void prepare_fork();
    void after_fork_parent();
    void after_fork_child();

    void* data() const { return data_; }
    // True when this attach created the block.
    bool created() const { return created_; }
    // True when this attach took over a block that `keep` repaired.
    bool kept() const { return kept_; }

private:
    std::string name_;
    void* data_ = nullptr;
    size_t size_ = 0;
    int live_fd_ = -1;
    int fork_fd_ = -1;
    bool created_ = false;
    bool kept_ = false;
    bool persistent_ = false;
};

// Trace sections: files of the state directory of a fixed size, made by the trace viewer
// (the driver only opens existing ones). They are read and written through their
// descriptor (pread, pwrite), never mapped, so that a section that another process shrinks
// or removes makes a read come back short or a write land in a file nobody reads, and never
// faults. The writers of one section take turns through section_lock. Names are given as
// to object_name(); every section is an object of the state directory (state_objects.h).

// Makes section `n` of `size` zero bytes. An existing one that passes the object rules is
// cleared in place, under its lock, so that every process that has it open sees the fresh
// log; one that does not is removed and made anew, and `replaced` (when given) then says
// what was wrong with it. Returns a read-write descriptor, or -1 with the refusal noted.
int section_create(std::string_view n, size_t size, std::string* replaced = nullptr);
// Opens the existing section `n` for reading and writing: -1 when there is none (errno
// ENOENT) or it is refused (noted).
int section_open(std::string_view n);
// The section's current size; 0 when it cannot be told.
size_t section_size(int fd);
// Reads or writes `len` bytes at `at`; false when not all of them could be moved (a read
// of a section that has shrunk below `at + len`).
bool section_read(int fd, void* buf, size_t len, size_t at);
bool section_write(int fd, const void* buf, size_t len, size_t at);
// The lock of the section's writers, waited for at most `ms` (unscaled); false when the
// time ran out.
bool section_lock(int fd, uint32_t ms);
void section_unlock(int fd);
// True while the name `n` still names the section open as `fd`.
bool section_is(int fd, std::string_view n);
void section_close(int fd);

}  // namespace prt::plat
