// Each shared library exports exactly its documented functions: every other symbol it
// defines, the standard library's template instantiations among them, stays inside.
// libprtsvc's list only grows: a name gone from it breaks the programs built against it. The
// driver's shared library, which is what gets installed, has no stopping points of the
// crash tests.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

// The symbols a shared library defines for other modules: every entry of its dynamic
// symbol table that is defined there and not local, whatever its binding (global, weak,
// unique) and type. Empty with a failure when the file is no 64-bit ELF file.
std::set<std::string> exported(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> out;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(f.data());
    if (f.size() < sizeof(Elf64_Ehdr) || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
        eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_shoff + uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr) > f.size()) {
        ADD_FAILURE() << path << ": not a 64-bit ELF file with section headers";
        return out;
    }
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(f.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr& strtab = sh[sh[i].sh_link];
        if (sh[i].sh_offset + sh[i].sh_size > f.size() ||
            strtab.sh_offset + strtab.sh_size > f.size()) {
            ADD_FAILURE() << path << ": dynamic symbol table outside the file";
            return out;
        }
        const char* names = f.data() + strtab.sh_offset;
        const auto* sym = reinterpret_cast<const Elf64_Sym*>(f.data() + sh[i].sh_offset);
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
            if (sym[k].st_shndx == SHN_UNDEF || ELF64_ST_BIND(sym[k].st_info) == STB_LOCAL) {
                continue;
            }
            if (sym[k].st_name >= strtab.sh_size) {
                ADD_FAILURE() << path << ": symbol name outside its table";
                continue;
            }
            out.insert(names + sym[k].st_name);
        }
    }
    return out;
}

TEST(Exports, EachLibraryExportsExactlyItsDocumentedFunctions) {
    const struct {
        const char* path;
        std::set<std::string> documented;
    } cases[] = {
        {PRTLINK_PATH,
         {"PrtOpenDeviceX", "PrtOpenDeviceParmsX", "PrtCloseDeviceX", "PrtSetCTSLineX",
          "PrtBeginTransX", "PrtEndTransX", "PrtResetDriverX", "PrtDeviceStatusX",
          "PrtWriteDeviceX", "PrtReadDeviceX", "PrtGetEnvVarsX", "PrtSetEnvVarsX", "PrtGetCPX",
          "PrtSetCPX", "PrtReqMicrDeviceX"}},
        {PRTAPI_PATH,
         {"PrtOpenDevice", "PrtOpenDeviceParms", "PrtCloseDevice", "PrtSetCTSLine", "PrtBeginTrans",
          "PrtEndTrans", "PrtResetDriver", "PrtDeviceStatus", "PrtWriteDevice", "PrtReadDevice",
          "PrtGetEnvVars", "PrtSetEnvVars", "PrtGetCP", "PrtSetCP", "PrtReqMicrDevice"}},
        {KVR8260_PATH,
         {"KVR8260Init", "KVR8260StartDoc", "KVR8260Print", "KVR8260EndDoc",
          "KVR8260SetPromptHandler"}},
        {PRTSVC_PATH,
         {"prtsvc_code_count",
          "prtsvc_code_at",
          "prtsvc_code_lookup",
          "prtsvc_code_class",
          "prtsvc_class_name",
          "prtsvc_code_doc_action",
          "prtsvc_code_name",
          "prtsvc_code_message",
          "prtsvc_model_count",
          "prtsvc_model_at",
          "prtsvc_model_name",
          "prtsvc_open_lock",
          "prtsvc_lock_words",
          "prtsvc_process",
          "prtsvc_holder_text",
          "prtsvc_flock_pids",
          "prtsvc_port_config",
          "prtsvc_diagnose_device",
          "prtsvc_diagnose_open",
          "prtsvc_diagnose_line",
          "prtsvc_note_document_end",
          "prtsvc_clear_document_end",
          "prtsvc_last_document_end",
          "prtsvc_read_printer_state",
          "prtsvc_read_printer_counters",
          "prtsvc_completion_class_name",
          "prtsvc_status_record",
          "prtsvc_escape_kind",
          "prtsvc_parse_count",
          "prtsvc_next_item",
          "prtsvc_version"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(exported(c.path), c.documented);
    }
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stopping points are read from PRT_TEST_STOP and named by strings: neither the
// variable nor any of the names may be in the installed library. The static library that
// the tests link has them, which shows that the search finds them where they are.
TEST(Exports, OnlyTheTestVariantOfTheDriverHasStoppingPoints) {
    const char* const marks[] = {"PRT_TEST_STOP", "global-lock",    "port-setup",
                                 "end-release",   "print-thread",   "completion-wait",
                                 "buffer-wait",   "completion-ack", "last-frame",
                                 "data-frame",    "link-reset"};
    const struct {
        const char* path;
        bool has_stops;
    } cases[] = {{PRTLINK_PATH, false}, {PRTLINK_STATIC_PATH, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string f = contents(c.path);
        ASSERT_GT(f.size(), 4096u);
        for (const char* mark : marks) {
            EXPECT_EQ(f.find(mark) != std::string::npos, c.has_stops) << mark;
        }
    }
}

}  // namespace
