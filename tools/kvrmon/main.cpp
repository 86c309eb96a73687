// kvrmon: the monitor program of the document library KVR8260. What it does, its options,
// files and exit statuses: kvrmon(1) (doc/man/kvrmon.1). What the manual does not say:
//
// - The socket's messages are the library's 257-byte layout (prtmon.h): byte 0 the code,
//   byte 1 the text length, then the text; one message per connection and one reply of the
//   same layout, except for a watcher (tools/monitor_control.h), whose connection stays.
// - Everything runs on one thread (server.cpp); a paper wait is answered later by keeping
//   its client until the reply is due (paper.cpp), never by sleeping.
// - Every wait is measured on kvrmon's clock (clock.h), the driver's scaled clock, so that
//   tests run its time-outs fast; the installed program runs at the real scale.
#include <cstdio>

#include "tools/kvrmon/log.h"
#include "tools/kvrmon/options.h"
#include "tools/kvrmon/server.h"

int main(int argc, char** argv) {
    using namespace prt::kvrmon;
    Options o;
    if (const int status = parse_options(argc, argv, o); status >= 0) return status;
    if (o.cancel) return run_cancel(o);

    // Taken before anything can fail: a refusal closes it unwritten, which also ends the
    // library's wait.
    const int ready = take_ready_fd();
    Endpoint ep;
    if (const int status = set_up(ep); status >= 0) return status;
    Log log(o);
    if (log.file_failed(o))
        std::fprintf(stderr, "kvrmon: not logging to %s: %s\n", o.log_file.c_str(),
                     log.file_refused().c_str());
    log.line("monitor ready on " + ep.sock_path);
    report_ready(ready);

    serve(o, log, ep);
    shut_down(ep, log);
    return 0;
}
