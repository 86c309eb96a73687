#include "platform/install_dir.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string_view>

namespace prt::plat {

#if defined(PRT_LIBDIR_TO_DATADIR) && defined(PRT_BINDIR_TO_DATADIR)
namespace {

std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace
#endif

std::string install_data_dir() {
#if defined(PRT_LIBDIR_TO_DATADIR) && defined(PRT_BINDIR_TO_DATADIR)
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&install_data_dir), &info) == 0) return {};
    // The file this function was loaded from: a shared library by its path, the program
    // itself (whose name the loader may not know with a directory) by /proc/self/exe.
    const std::string_view name = info.dli_fname != nullptr ? info.dli_fname : "";
    const bool library = name.find(".so") != std::string_view::npos;
    const std::string file = library && name.find('/') != std::string_view::npos
                                 ? real_path(std::string(name))
                                 : real_path("/proc/self/exe");
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return {};
    return file.substr(0, slash) + "/" + (library ? PRT_LIBDIR_TO_DATADIR : PRT_BINDIR_TO_DATADIR);
#else
    return {};
#endif
}

}  // namespace prt::plat
