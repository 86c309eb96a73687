// The machine-wide shared block of a library: one instance for every process of the
// namespace that has it attached. The first process creates it and runs `init`; the last
// one to detach removes it. A block left behind by processes that have all died is
// created afresh, and a block of another layout (magic, version or size differ) is
// refused rather than misread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

    // Maps the block named `name` (see names.h). `init` runs on fresh memory (zero-filled,
    // header already written) while no other process can attach. False on failure, with
    // `error` telling why.
    bool attach(const std::string& name, uint32_t magic, uint32_t version, size_t size,
                void (*init)(void* block), std::string* error);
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

private:
    std::string name_;
    void* data_ = nullptr;
    size_t size_ = 0;
    int live_fd_ = -1;
    int fork_fd_ = -1;
    bool created_ = false;
};

// Named sections of a fixed size (the trace logs). The viewer creates them; the driver
// only opens existing ones. Returns null on failure.
void* section_create(const std::string& name, size_t size);  // replaces an existing one
void* section_open(const std::string& name, size_t size);
void section_unmap(void* base, size_t size);

// A section mapped together with a descriptor that tells its current size: a section that
// another program shrinks under the mapping would make the next access fault (SIGBUS), so
// a long-lived writer checks section_whole() before it writes.
struct SectionView {
    void* base = nullptr;
    int fd = -1;
};
SectionView section_open_view(const std::string& name, size_t size);
bool section_whole(const SectionView& view, size_t size);
// True when `view` no longer is the section called `name`: it shrank, or the name now
// names a section created anew (or none).
bool section_replaced(const SectionView& view, const std::string& name, size_t size);
void section_close_view(SectionView& view, size_t size);

}  // namespace prt::plat
