// Where the installation that this code belongs to keeps its data: <prefix>/share/prtlink,
// for whatever prefix it was installed under.
#pragma once

#include <string>

namespace prt::plat {

// The data directory of the installation of the library (or program) that holds this
// code, found from where that file lies and the relative path from the installation's
// library directory (or, for a program, its program directory) to its data directory,
// which the build fixes (cmake/install.cmake). Empty when the build fixed none or the file
// cannot be found. The directory need not exist.
std::string install_data_dir();

}  // namespace prt::plat
