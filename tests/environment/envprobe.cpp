// Prints, one "name=value" a line, what the platform layer makes of the environment: the
// namespace, the configuration, runtime and state directories, and the data file PROBE.DCP
// (found along PATH, among other places) and CWD.DCP (in the working directory). Makes
// nothing.
#include <cstdio>
#include <string>

#include "platform/data_file.h"
#include "platform/names.h"

int main() {
    prt::plat::StateDir state;
    const bool have_state = prt::plat::state_dir(&state, false);
    std::printf("namespace=%s\n", prt::plat::name_space().c_str());
    std::printf("config=%s\n", prt::plat::config_dir().c_str());
    std::printf("runtime=%s\n", prt::plat::runtime_dir(false).c_str());
    std::printf("state=%s\n", have_state ? state.path.c_str() : "");
    std::printf("datafile=%s\n", prt::plat::find_data_file("PROBE.DCP").c_str());
    std::printf("cwdfile=%s\n", prt::plat::find_data_file("CWD.DCP").c_str());
    return 0;
}
