// The fixture of the prtctl tests: the prtctl binary run as a child process against the
// emulated printer on a loopback port, in a namespace, runtime and configuration directory
// of the test's own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator/emulator.h"

extern char** environ;

namespace prt::ctltest {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Outcome {
    int status = -1;  // exit status; -1 when the child did not exit normally
    std::string out, err;
    json parsed() const { return json::parse(out); }
};

// Starts prtctl with `args`, standard input from `input`, and collects both outputs. A child
// that hangs is killed after a minute so that the test reports it instead of stalling.
// With `new_session`, prtctl runs in a session of its own, and a terminal given as
// `input_file` becomes its controlling terminal. With `output_file`, standard output goes
// there instead of to `out`.
inline Outcome prtctl(const std::vector<std::string>& args, const std::string& input_file = "/dev/null",
               bool new_session = false, const std::string& output_file = "") {
    Outcome r;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!output_file.empty())
        posix_spawn_file_actions_addopen(&fa, 1, output_file.c_str(), O_WRONLY, 0);
    std::vector<std::string> words = {PRTCTL_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, PRTCTL_BIN, &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* bufs[2] = {&r.out, &r.err};
    int open_fds = rc == 0 ? 2 : 0;
    while (open_fds > 0 && Clock::now() < deadline) {
        if (::poll(fds, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char tmp[4096];
            const ssize_t n = ::read(fds[i].fd, tmp, sizeof tmp);
            if (n > 0) {
                bufs[i]->append(tmp, static_cast<size_t>(n));
            } else {
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    if (rc != 0) return r;
    if (open_fds > 0) ::kill(pid, SIGKILL);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    return r;
}

inline std::string text(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

class PrtctlTest : public ::testing::Test {
  protected:
    // The child inherits the namespace and directories; this process never loads the
    // driver, so nothing of the driver's state outlives a child.
    void SetUp() override {
        char tmpl[] = "/tmp/prtctltest.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(dir_ + "/run");
        fs::create_directories(dir_ + "/cfg");
        static int counter = 0;  // one per process: each test is a process of its own
        ns_ = "c" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        ::setenv("PRT_NAMESPACE", ns_.c_str(), 1);
        ::setenv("PRT_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        ::setenv("PRT_CONFIG_DIR", (dir_ + "/cfg").c_str(), 1);
        ::setenv("PRT_STATE_DIR", (dir_ + "/state").c_str(), 1);
        ::unsetenv("KVR8260_PROMPT");
        start({});
    }
    void TearDown() override {
        emu_->stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A fresh printer with `cfg`, configured as printer 1 (COM1) in the registry.
    void start(const prt::emu::Config& cfg) { start_with(cfg, printer_key(1)); }

    // The registry section of printer `n`, on COM<n>.
    static std::string printer_key(int n) {
        return "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_" + std::to_string(n) +
               "]\r\n\"ComPort\"=dword:0000000" + std::to_string(n) +
               "\r\n\"BaudRate\"=dword:00002580\r\n\r\n";
    }

    // A fresh printer with `cfg` on COM1, with `sections` (printer_key) for the printers and
    // `ports` ("\"COM2\"=\"...\"\r\n" lines) mapping further COM ports.
    void start_with(const prt::emu::Config& cfg, const std::string& sections,
                    const std::string& ports = "") {
        if (emu_) emu_->stop();
        emu_ = std::make_unique<prt::emu::Emulator>(cfg);
        ASSERT_TRUE(emu_->start("127.0.0.1", 0)) << emu_->error();
        std::ofstream(dir_ + "/cfg/registry.reg")
            << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]\r\n\"CTS_Line\"=dword:"
               "00000002\r\n\r\n"
            << sections << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]\r\n\"COM1\"=\""
            << emu_->url() << "\"\r\n"
            << ports;
    }

    // More lines at the end of the registry, in the Ports section.
    void add_ports(const std::string& lines) {
        std::ofstream(dir_ + "/cfg/registry.reg", std::ios::app) << lines;
    }

    std::string write_file(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Waits, at most `ms` milliseconds, until the program that opened the printer asks it
    // again after its power-on statuses were collected: a document in its paper wait (it
    // asks at every retry), or a status query under way.
    bool wait_until_asked_again(uint32_t ms = 20000) const {
        uint32_t settled = 0;
        return emu_->wait_for(
            [&] {
                const auto k = emu_->counters();
                const bool collected = k.statuses_delivered > 0 && emu_->pending_statuses() == 0;
                if (!emu_->connected() || !collected) return false;
                if (settled == 0) settled = k.polls[1];
                return k.polls[1] > settled;
            },
            ms);
    }

    std::string dir_, ns_;
    std::unique_ptr<prt::emu::Emulator> emu_;
};


}  // namespace prt::ctltest
