// The monitor (kvrmon) beside a document that prtctl prints: whether the document library
// found it or started it, and the paper waits it serves for prtctl. Through a watch
// connection (tools/monitor_control.h) prtctl gives the monitor the bound of its answer
// options, so that --no and --paper-wait end a paper wait whoever serves it, and hears
// when a wait starts and ends, to say what it is waiting for.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace prt::ctl {

class MonitorWatch {
  public:
    // `bound_ms`: how long a paper wait may last (0: not at all, -1: no bound of prtctl's
    // own); `bound_text` says where the bound comes from ("--paper-wait"), for messages.
    MonitorWatch(int bound_ms, std::string bound_text, bool quiet);
    ~MonitorWatch();
    MonitorWatch(const MonitorWatch&) = delete;
    MonitorWatch& operator=(const MonitorWatch&) = delete;

    // Before the document starts: whether a monitor runs already.
    void before_start();
    // After the document started: connects to the monitor, if one runs now, and gives it
    // the bound.
    void after_start();
    // After the document ended: closes the watch. What happened, as JSON (null when no
    // monitor ran).
    nlohmann::json finish();

  private:
    void read_notices();
    void say(const std::string& line);

    const int bound_ms_;
    const std::string bound_text_;
    const bool quiet_;  // JSON output: nothing on standard error
    bool running_before_ = false;
    std::string who_ = "the monitor";  // "the monitor (pid 4711)"
    int fd_ = -1;
    std::thread reader_;
    std::mutex mu_;
    nlohmann::json record_ = nullptr;
};

}  // namespace prt::ctl
