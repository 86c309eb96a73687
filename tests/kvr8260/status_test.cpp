// The document library's settings file, its sorting of completion codes, the status prompts,
// the paper wait, and the four ways a prompt reaches the user (handler, KVR8260_PROMPT
// program, terminal, standard error).
//
// Prompts are answered by a handler installed through KVR8260SetPromptHandler, which
// records each box. The monitor is a socket server of the test's own at the monitor's
// place, answering message 5 as each test scripts it. Driver calls go through libprtapi to
// the real driver and, where the printer matters, the emulated printer on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "kvr8260.h"
#include "kvr8260/internal.h"
#include "platform/names.h"
#include "prtapi.h"
#include "tests/support/driver_env.h"
#include "tests/support/preinit_env.h"

namespace {

namespace fs = std::filesystem;
using prt::test::DriverEnv;

constexpr const char* kCaption = "KVR 73x5 Printer Driver";
constexpr const char* kPaperText =
    "Please insert paper and press OK to print or\n\rpress Cancel to abort printing\n\r\n\r"
    "Printing page #";

// ---- helpers ------------------------------------------------------------------------------

// Sets or removes an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// The namespace, runtime and state directory the driver attached under (set by main). The
// driver works on its lock files under the names of the moment when the process forks, so
// forks happen under these, not under a fixture's that may be gone.
std::string g_own_ns, g_own_run, g_own_state;
struct OwnNames {
    ScopedEnv ns{"PRT_NAMESPACE", g_own_ns.c_str()};
    ScopedEnv run{"PRT_RUNTIME_DIR", g_own_run.c_str()};
    ScopedEnv state{"PRT_STATE_DIR", g_own_state.c_str()};
};

struct Box {
    std::string caption;
    std::string text;
    int buttons;
    int icon;
};

// The installed prompt handler: records every box and gives the scripted answers in
// order. A box beyond the script is a test failure and answered with 0.
class Answerer {
  public:
    Answerer() { KVR8260SetPromptHandler(&Answerer::handle, this); }
    ~Answerer() { KVR8260SetPromptHandler(nullptr, nullptr); }

    void script(std::vector<int> answers) { answers_.assign(answers.begin(), answers.end()); }
    // Runs before the answer of each box is given.
    std::function<void(const Box&)> on_box;
    std::vector<Box> boxes;

  private:
    static int handle(const char* caption, const char* text, int buttons, int icon, void* user) {
        auto* self = static_cast<Answerer*>(user);
        self->boxes.push_back({caption, text, buttons, icon});
        if (self->on_box) self->on_box(self->boxes.back());
        if (self->answers_.empty()) {
            ADD_FAILURE() << "unexpected box: " << text;
            return 0;
        }
        const int a = self->answers_.front();
        self->answers_.pop_front();
        return a;
    }
    std::deque<int> answers_;
};

struct MonitorMsg {
    uint8_t code;
    std::string text;
    std::string after;  // the bytes behind the text, up to the first zero
};

// A monitor at the monitor's socket (the current namespace and runtime directory). Each
// message is recorded; `reply` decides the answer to it: bytes to send back, or nothing to
// close the connection without a reply. sync() returns once every connection made before
// it has been taken and recorded, so a test can tell what was sent before a given moment.
class FakeMonitor {
  public:
    using Reply = std::function<std::optional<std::vector<uint8_t>>(const MonitorMsg&)>;

    FakeMonitor() {
        path_ = prt::plat::runtime_path("KVR8260");
        ::unlink(path_.c_str());
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ok_ = listen_ >= 0 &&
              ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listen_, 16) == 0 && ::pipe2(ctl_, O_CLOEXEC) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~FakeMonitor() {
        if (thread_.joinable()) {
            const char q = 'q';
            (void)!::write(ctl_[1], &q, 1);
            thread_.join();
        }
        for (int fd : {listen_, ctl_[0], ctl_[1]}) {
            if (fd >= 0) ::close(fd);
        }
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }

    void set_reply(Reply r) {
        std::lock_guard<std::mutex> lk(mu_);
        reply_ = std::move(r);
    }
    // A reply of the monitor's layout: byte 0 unread, length byte, text.
    static std::vector<uint8_t> text_reply(const std::string& text) {
        std::vector<uint8_t> r(257, 0);
        r[0] = 0xEE;  // not read
        r[1] = static_cast<uint8_t>(text.size());
        std::memcpy(r.data() + 2, text.data(), text.size());
        return r;
    }

    std::vector<MonitorMsg> messages() {
        sync();
        std::lock_guard<std::mutex> lk(mu_);
        return messages_;
    }
    std::vector<uint8_t> codes() {
        std::vector<uint8_t> out;
        for (const auto& m : messages()) out.push_back(m.code);
        return out;
    }

  private:
    void sync() {
        std::unique_lock<std::mutex> lk(mu_);
        const uint64_t want = ++sync_asked_;
        const char s = 's';
        (void)!::write(ctl_[1], &s, 1);
        cv_.wait(lk, [&] { return sync_done_ >= want; });
    }

    // Takes every connection waiting now.
    void take_all() {
        for (;;) {
            const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            uint8_t buf[512];
            // The client sent its message before it waits; give a stuck one a second only.
            pollfd p{c, POLLIN, 0};
            const ssize_t n = ::poll(&p, 1, 1000) == 1 ? ::recv(c, buf, sizeof buf, 0) : -1;
            if (n >= 2) {
                const size_t len = std::min<size_t>(buf[1], size_t(n) - 2);
                MonitorMsg m{buf[0], std::string(reinterpret_cast<char*>(buf + 2), len),
                             std::string(reinterpret_cast<char*>(buf + 2 + len),
                                         ::strnlen(reinterpret_cast<char*>(buf + 2 + len),
                                                   size_t(n) - 2 - len))};
                Reply reply;
                {
                    std::lock_guard<std::mutex> lk(mu_);
                    messages_.push_back(m);
                    reply = reply_;
                }
                std::optional<std::vector<uint8_t>> r;
                if (reply) r = reply(m);
                if (r) (void)::send(c, r->data(), r->size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }

    void run() {
        for (;;) {
            pollfd p[2] = {{listen_, POLLIN, 0}, {ctl_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[0].revents & POLLIN) take_all();
            if (p[1].revents & POLLIN) {
                char c;
                if (::read(ctl_[0], &c, 1) != 1 || c == 'q') return;
                take_all();
                std::lock_guard<std::mutex> lk(mu_);
                ++sync_done_;
                cv_.notify_all();
            }
        }
    }

    std::string path_;
    int listen_ = -1;
    int ctl_[2] = {-1, -1};
    bool ok_ = false;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t sync_asked_ = 0;
    uint64_t sync_done_ = 0;
    Reply reply_;
    std::vector<MonitorMsg> messages_;
};

// A context with no printer behind its handle: every driver call on it fails.
std::unique_ptr<kvr::TKVR8260Data> new_context() {
    auto ctx = std::make_unique<kvr::TKVR8260Data>();
    ctx->Handle = PRT_INVALID_HANDLE_VALUE;
    return ctx;
}

// The message of the exception `f` throws, or a note that it threw nothing.
template <typename F>
std::string thrown(F f) {
    try {
        f();
    } catch (const kvr::EKvr8260Except& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// ---- settings -----------------------------------------------------------------------------

class SettingsTest : public ::testing::Test {
  protected:
    void write(const std::string& name, const std::string& text) {
        std::ofstream(env_.dir() + "/cfg/" + name, std::ios::binary) << text;
    }
    DriverEnv env_;
};

TEST_F(SettingsTest, ValuesDefaultsAndMalformedFiles) {
    struct Case {
        const char* what;
        const char* name;  // null: no file
        std::string text;
        int32_t length;
        bool use_buffer, show_messages, show_exceptions;
    };
    const std::string big = "[Buffer]\nLength=300\n" + std::string((1u << 20), ';');
    const Case cases[] = {
        {"no file", nullptr, "", 256, true, true, true},
        {"all set", "KVR73x5.INI",
         "[Buffer]\nLength=0x100\nUseBuffer=0\n[Messages]\nShowMessages=0\n"
         "ShowExceptionMessages=0\n",
         256, false, false, false},
        {"$ hex", "KVR73x5.INI", "[Buffer]\nLength=$100\n", 256, true, true, true},
        {"0X hex", "KVR73x5.INI", "[Buffer]\nLength=0X1f4\n", 500, true, true, true},
        {"$ hex, not the default", "KVR73x5.INI", "[Buffer]\nLength=$1F4\n", 500, true, true, true},
        {"0x hex, not the default", "KVR73x5.INI", "[Buffer]\nLength=0x12c\n", 300, true, true,
         true},
        {"hex spells 32 bits", "KVR73x5.INI", "[Buffer]\nLength=$FFFFFFFF\n", -1, true, true, true},
        {"decimal", "KVR73x5.INI", "[Buffer]\nLength=1000\n", 1000, true, true, true},
        {"negative", "KVR73x5.INI", "[Buffer]\nLength=-5\n", -5, true, true, true},
        {"not a number", "KVR73x5.INI", "[Buffer]\nLength=abc\nUseBuffer=0\n", 256, false, true,
         true},
        {"trailing junk", "KVR73x5.INI", "[Buffer]\nLength=12abc\n", 256, true, true, true},
        {"empty value", "KVR73x5.INI", "[Buffer]\nLength=\n", 256, true, true, true},
        {"too large", "KVR73x5.INI", "[Buffer]\nLength=99999999999\n", 256, true, true, true},
        {"bare $", "KVR73x5.INI", "[Buffer]\nLength=$\n", 256, true, true, true},
        {"non-zero is true", "KVR73x5.INI",
         "[Buffer]\nUseBuffer=2\n[Messages]\nShowMessages=0\nShowExceptionMessages=-1\n", 256, true,
         false, true},
        {"names in any case", "kvr73X5.ini",
         "[bUFFER]\nlength = 1000\n[MESSAGES]\nshowmessages=0\n", 1000, true, false, true},
        {"blanks and CR LF", "KVR73x5.INI",
         "  [ Messages ]  \r\n  ShowExceptionMessages =  0  \r\n\r\n", 256, true, true, false},
        {"comments and garbage", "KVR73x5.INI",
         "; settings\n[Buffer]\ngarbage line\n;Length=5\n=7\nLength=77\n[Messages\n"
         "ShowMessages=0\n",
         77, true, true, true},
        {"key in another section", "KVR73x5.INI", "[Messages]\nLength=99\n[Buffer]\n", 256, true,
         true, true},
        {"first section and key win", "KVR73x5.INI",
         "[Buffer]\nLength=10\nLength=20\n[Buffer]\nLength=30\nUseBuffer=0\n", 10, true, true,
         true},
        {"no final line break", "KVR73x5.INI", "[Buffer]\nLength=300", 300, true, true, true},
        {"binary bytes", "KVR73x5.INI", std::string("\0\xff\n[Buffer]\n\0\nLength=64\n", 24), 64,
         true, true, true},
        {"larger than 1 MiB", "KVR73x5.INI", big, 256, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(env_.dir() + "/cfg")) fs::remove_all(e);
        if (c.name != nullptr) write(c.name, c.text);
        // Start from the opposite of every expected value, so that nothing passes unread.
        kvr::g_switches = {!c.use_buffer, !c.show_messages, !c.show_exceptions};
        kvr::TKVR8260Data ctx;
        ctx.OutLimit = c.length + 1;
        kvr::ReadSettings(&ctx);
        EXPECT_EQ(ctx.OutLimit, c.length);
        EXPECT_EQ(kvr::g_switches.UseBuffer, c.use_buffer);
        EXPECT_EQ(kvr::g_switches.ShowMessages, c.show_messages);
        EXPECT_EQ(kvr::g_switches.ShowExceptionMessages, c.show_exceptions);
    }
}

TEST_F(SettingsTest, ADirectoryOfTheFilesNameCountsAsNoFile) {
    fs::create_directory(env_.dir() + "/cfg/KVR73x5.INI");
    kvr::g_switches = {false, false, false};
    kvr::TKVR8260Data ctx;
    kvr::ReadSettings(&ctx);
    EXPECT_EQ(ctx.OutLimit, 256);
    EXPECT_TRUE(kvr::g_switches.UseBuffer && kvr::g_switches.ShowMessages &&
                kvr::g_switches.ShowExceptionMessages);
}

// Every read looks at the file again: a second document start sees the file as it is then.
TEST_F(SettingsTest, EachReadSeesTheFileAsItIsNow) {
    const struct {
        const char* text;  // null: file removed
        int32_t length;
        bool show_messages;
    } steps[] = {
        {"[Buffer]\nLength=100\n[Messages]\nShowMessages=0\n", 100, false},
        {"[Buffer]\nLength=200\n[Messages]\nShowMessages=1\n", 200, true},
        {"[Messages]\nShowMessages=0\n", 256, false},
        {nullptr, 256, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.length);
        if (s.text != nullptr) {
            write("KVR73x5.INI", s.text);
        } else {
            fs::remove(env_.dir() + "/cfg/KVR73x5.INI");
        }
        kvr::TKVR8260Data ctx;
        kvr::ReadSettings(&ctx);
        EXPECT_EQ(ctx.OutLimit, s.length);
        EXPECT_EQ(kvr::g_switches.ShowMessages, s.show_messages);
    }
}

// ---- completion codes ---------------------------------------------------------------------

TEST(Codes, ClassifiesEveryNamedCodeAndTreatsOthersAsNothingToDo) {
    const struct {
        uint16_t code;
        int cls;
    } cases[] = {
        {1281, 255}, {1282, 255}, {1283, 255}, {1284, 255}, {1285, 255}, {1286, 255}, {1289, 255},
        {1292, 255}, {1293, 255}, {1294, 255}, {1298, 255}, {1287, 1},   {1288, 1},   {1297, 1},
        {1300, 1},   {1290, 2},   {1295, 2},   {0, 0},      {2, 0},      {476, 0},    {1291, 0},
        {1299, 0},   {1296, 0},   {1280, 0},   {1301, 0},   {1, 0},      {65535, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(kvr::ClassifyCode(c.code), c.cls) << c.code;
}

TEST(Codes, MessageTextsAndUnknownError) {
    const struct {
        uint16_t code;
        const char* text;
    } cases[] = {
        {0, "Operation completed successfully"},
        {1281, "Printer already open. Another handle owns it."},
        {1288, "Printer detected an exception in a requested operation"},
        {1294, "Access to the printer is denied. Another process owns it."},
        {1300, "Failed attempt to transmit REMS attributes"},
        {476, "Specified code-page ID is not defined\r\nor not supported on the printer"},
        {1296, "Unknown error"},
        {1, "Unknown error"},
        {65535, "Unknown error"},
    };
    for (const auto& c : cases) EXPECT_EQ(kvr::CodeMessage(c.code), c.text) << c.code;
}

// ---- status prompts -----------------------------------------------------------------------

class StatusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(monitor_.ok());
        kvr::g_switches = {};
    }
    void TearDown() override { kvr::g_switches = {}; }

    DriverEnv env_;
    ScopedEnv no_program_{"KVR8260_PROMPT", nullptr};
    FakeMonitor monitor_;
    Answerer answerer_;
};

struct Row {
    uint16_t w, error, last_code;
    std::string message;
    bool ask;  // Yes/No with "Continue printing?"; otherwise OK
};

const std::vector<Row>& status_rows() {
    static const std::vector<Row> rows = {
        {0x0001, 0, 0, "The Stop key was pressed or the cover was opened!", false},
        {0x0010, 0, 0, "Start 2 key was pressed!", true},
        {0x0020, 0, 0, "Start 1 key was pressed!", true},
        {0x0040, 0, 0, "Multiuser function key was pressed!", true},
        {0x0080, 0, 0, "POR Complete Exception!", false},
        {0x0100, 0, 0, "Multiuser function 3 key was pressed!", true},
        {0x0108, 0, 0, "Multiuser function 3 key was pressed!", true},
        {0x0200, 0, 0, "End of document detected!", false},
        {0x0800, 0, 0, "Multiuser function 1 key was pressed!", true},
        {0x8000, 0, 0, "Multiuser function 2 key was pressed!", true},
        // The low byte is tested first.
        {0x8001, 0, 0, "The Stop key was pressed or the cover was opened!", false},
        {0x4020, 0, 0, "Start 1 key was pressed!", true},
        {0x0120, 0, 0, "Start 1 key was pressed!", true},
        {0x0201, 0, 0, "The Stop key was pressed or the cover was opened!", false},
        // Whole bytes: neither byte names an event.
        {0x0000, 0, 1287, "Result code: 1287\n\rwith Exception word: 0\n\r     Error word    : 0",
         false},
        {0x0008, 2, 1288, "Result code: 1288\n\rwith Exception word: 8\n\r     Error word    : 2",
         false},
        {0x0300, 0, 1290, "Result code: 1290\n\rwith Exception word: 768\n\r     Error word    : 0",
         false},
        {0x0028, 0, 1288, "Result code: 1288\n\rwith Exception word: 40\n\r     Error word    : 0",
         false},
        {0x0011, 0, 0, "Result code: 0\n\rwith Exception word: 17\n\r     Error word    : 0",
         false},
        {0xFFFF, 0x8001, 65535,
         "Result code: 65535\n\rwith Exception word: 65535\n\r     Error word    : 32769", false},
    };
    return rows;
}

// Each row's box, and what each answer does: the answer that ends the document raises the
// row's message and clears ShowExceptionMessages; Yes goes on with nothing changed.
TEST_F(StatusTest, EveryRowShowsItsBoxAndItsAnswersEndOrGoOn) {
    for (const Row& r : status_rows()) {
        const std::vector<int> answers =
            r.ask ? std::vector<int>{KVR8260_ANSWER_YES, KVR8260_ANSWER_NO}
                  : std::vector<int>{KVR8260_ANSWER_OK};
        for (const int answer : answers) {
            SCOPED_TRACE(::testing::Message() << "w=" << r.w << " answer=" << answer);
            kvr::g_switches = {};
            answerer_.boxes.clear();
            answerer_.script({answer});
            auto ctx = new_context();
            ctx->LastCode = r.last_code;
            ctx->PaperIn = true;
            const uint16_t record[3] = {r.w, r.error, 0x5555};
            const std::string got = thrown([&] { kvr::StatusPrompt(ctx.get(), record); });

            ASSERT_EQ(answerer_.boxes.size(), 1u);
            const Box& b = answerer_.boxes[0];
            EXPECT_EQ(b.caption, kCaption);
            EXPECT_EQ(b.text, r.ask ? r.message + "\n\r\n\rContinue printing?" : r.message);
            EXPECT_EQ(b.buttons, r.ask ? KVR8260_BUTTONS_YES_NO : KVR8260_BUTTONS_OK);
            EXPECT_EQ(b.icon, KVR8260_ICON_EXCLAMATION);
            const bool ends = answer != KVR8260_ANSWER_YES;
            EXPECT_EQ(got, ends ? r.message : "(nothing thrown)");
            EXPECT_EQ(kvr::g_switches.ShowExceptionMessages, !ends);
            EXPECT_TRUE(ctx->PaperIn);
            EXPECT_EQ(ctx->LastCode, r.last_code);
        }
    }
    EXPECT_TRUE(monitor_.codes().empty()) << "message 6 without the monitor up";
}

// High byte 0x40: the sheet has gone. No box and no monitor message; the next page start
// asks for paper.
TEST_F(StatusTest, NoDocumentClearsPaperInWithoutABox) {
    for (const uint16_t w : {0x4000, 0x4008}) {
        SCOPED_TRACE(w);
        auto ctx = new_context();
        ctx->PaperIn = true;
        ctx->MonitorUp = -1;
        const uint16_t record[3] = {w, 0, 0};
        EXPECT_EQ(thrown([&] { kvr::StatusPrompt(ctx.get(), record); }), "(nothing thrown)");
        EXPECT_FALSE(ctx->PaperIn);
    }
    EXPECT_TRUE(answerer_.boxes.empty());
    EXPECT_TRUE(monitor_.codes().empty());
    EXPECT_TRUE(kvr::g_switches.ShowExceptionMessages);
}

// With the monitor up, message 6 goes out before the box is shown.
TEST_F(StatusTest, MonitorHearsOfTheEventBeforeTheBox) {
    size_t seen_at_box = 99;
    answerer_.on_box = [&](const Box&) { seen_at_box = monitor_.codes().size(); };
    answerer_.script({KVR8260_ANSWER_YES});
    auto ctx = new_context();
    ctx->MonitorUp = -1;
    const uint16_t record[3] = {0x0020, 0, 0};
    kvr::StatusPrompt(ctx.get(), record);
    EXPECT_EQ(seen_at_box, 1u);
    const auto msgs = monitor_.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].code, 6);
    EXPECT_EQ(msgs[0].text, "0");
}

// ShowMessages off: the message is raised at once, with no box; ShowExceptionMessages stays
// on so that the export shows the error. The monitor still hears of it.
TEST_F(StatusTest, WithoutMessagesTheEventEndsTheDocumentAtOnce) {
    const uint16_t words[] = {0x0020, 0x0001, 0x0000};
    for (const uint16_t w : words) {
        SCOPED_TRACE(w);
        kvr::g_switches.ShowMessages = false;
        auto ctx = new_context();
        ctx->MonitorUp = -1;
        ctx->LastCode = 1287;
        const uint16_t record[3] = {w, 0, 0};
        const std::string got = thrown([&] { kvr::StatusPrompt(ctx.get(), record); });
        const auto row =
            std::find_if(status_rows().begin(), status_rows().end(),
                         [&](const Row& r) { return r.w == w && (w != 0 || r.last_code == 1287); });
        ASSERT_NE(row, status_rows().end());
        EXPECT_EQ(got, row->message);
        EXPECT_TRUE(kvr::g_switches.ShowExceptionMessages);
    }
    EXPECT_TRUE(answerer_.boxes.empty());
    EXPECT_EQ(monitor_.codes(), (std::vector<uint8_t>{6, 6, 6}));
}

// ---- the paper wait without a printer -------------------------------------------------------

TEST_F(StatusTest, AFailedStatusQueryGivesZerosAndKeepsLastCode) {
    auto ctx = new_context();
    ctx->LastCode = 1287;
    uint16_t record[3] = {0x1234, 0x5678, 0x9ABC};
    kvr::QueryStatus(ctx.get(), record);
    EXPECT_EQ(record[0], 0);
    EXPECT_EQ(record[1], 0);
    EXPECT_EQ(record[2], 0);
    EXPECT_EQ(ctx->LastCode, 1287);
}

TEST_F(StatusTest, ASheetBelievedInIsNotWaitedFor) {
    auto ctx = new_context();
    ctx->PaperIn = true;
    ctx->MonitorUp = -1;
    kvr::WaitForPaper(ctx.get());
    EXPECT_TRUE(ctx->PaperIn);
    EXPECT_TRUE(answerer_.boxes.empty());
    EXPECT_TRUE(monitor_.codes().empty());
}

// The printer cannot be asked, so the prompt comes back after every OK; Cancel ends the
// document with no second box, and the monitor hears of it although it is not up.
TEST_F(StatusTest, PaperPromptRepeatsUntilCancel) {
    answerer_.script({KVR8260_ANSWER_OK, KVR8260_ANSWER_OK, KVR8260_ANSWER_CANCEL});
    auto ctx = new_context();
    ctx->PageNo = 3;
    EXPECT_EQ(thrown([&] { kvr::WaitForPaper(ctx.get()); }), "Printing canceled by user!");
    ASSERT_EQ(answerer_.boxes.size(), 3u);
    for (const Box& b : answerer_.boxes) {
        EXPECT_EQ(b.caption, kCaption);
        EXPECT_EQ(b.text, std::string(kPaperText) + "3");
        EXPECT_EQ(b.buttons, KVR8260_BUTTONS_OK_CANCEL);
        EXPECT_EQ(b.icon, KVR8260_ICON_EXCLAMATION);
    }
    EXPECT_FALSE(kvr::g_switches.ShowExceptionMessages);
    EXPECT_FALSE(ctx->PaperIn);
    const auto msgs = monitor_.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].code, 6);
    EXPECT_EQ(msgs[0].text, "0");
}

// A prompt handler that answers OK at once while no sheet comes: the prompt comes back after
// a pause each time, as message 5 to the monitor does, instead of as fast as the handler
// answers.
TEST_F(StatusTest, PaperPromptAnsweredAtOnceComesBackAfterAPause) {
    struct Times {
        std::vector<std::chrono::steady_clock::time_point> at;
    } times;
    constexpr size_t kPrompts = 8;
    KVR8260SetPromptHandler(
        [](const char*, const char*, int, int, void* user) {
            auto* t = static_cast<Times*>(user);
            t->at.push_back(std::chrono::steady_clock::now());
            return t->at.size() < kPrompts ? KVR8260_ANSWER_OK : KVR8260_ANSWER_CANCEL;
        },
        &times);
    auto ctx = new_context();
    EXPECT_EQ(thrown([&] { kvr::WaitForPaper(ctx.get()); }), "Printing canceled by user!");
    KVR8260SetPromptHandler(nullptr, nullptr);
    ASSERT_EQ(times.at.size(), kPrompts);
    for (size_t i = 1; i < times.at.size(); ++i) {
        EXPECT_GE(times.at[i] - times.at[i - 1], std::chrono::milliseconds(20)) << "prompt " << i;
    }
}

// The monitor takes the paper wait. Only a reply of length 1 and text "1" sends the library
// back to the printer; a monitor that stops answering hands the prompting to the user.
TEST_F(StatusTest, MonitorRepliesDecideWhenToAskAgain) {
    std::vector<std::optional<std::vector<uint8_t>>> replies = {
        FakeMonitor::text_reply("0"),
        FakeMonitor::text_reply("11"),
        FakeMonitor::text_reply(""),
        FakeMonitor::text_reply("2"),
        FakeMonitor::text_reply("1"),
        std::nullopt,  // closes without a reply
    };
    size_t next = 0;
    size_t boxes_while_asked = 0;
    monitor_.set_reply([&](const MonitorMsg& m) -> std::optional<std::vector<uint8_t>> {
        if (m.code != 5) return std::nullopt;
        boxes_while_asked += answerer_.boxes.size();
        return next < replies.size() ? replies[next++] : std::nullopt;
    });
    answerer_.script({KVR8260_ANSWER_CANCEL});
    auto ctx = new_context();
    ctx->MonitorUp = -1;
    ctx->PageNo = 7;
    EXPECT_EQ(thrown([&] { kvr::WaitForPaper(ctx.get()); }), "Printing canceled by user!");

    EXPECT_EQ(next, replies.size());
    EXPECT_EQ(boxes_while_asked, 0u) << "prompted while the monitor answered";
    EXPECT_EQ(ctx->MonitorUp, 0);
    ASSERT_EQ(answerer_.boxes.size(), 1u);
    EXPECT_EQ(answerer_.boxes[0].text, std::string(kPaperText) + "7");
    const auto msgs = monitor_.messages();
    ASSERT_EQ(msgs.size(), replies.size() + 1);
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(msgs[i].code, 5) << i;
        EXPECT_EQ(msgs[i].text, "0") << i;
        EXPECT_EQ(msgs[i].after, "7") << i << ": the page number behind the text";
    }
    EXPECT_EQ(msgs.back().code, 6);
}

// ---- the paper wait and the status query against the emulated printer ----------------------

class PrinterStatusTest : public StatusTest {
  protected:
    void SetUp() override {
        StatusTest::SetUp();
        emu_ = std::make_unique<prt::emu::Emulator>();
        ASSERT_TRUE(emu_->start("127.0.0.1", 0)) << emu_->error();
        env_.configure_printer(1, emu_->url(), 2);
        ASSERT_EQ(PrtOpenDevice(&ctx_->Handle, 1, 0), 0);
        open_ = true;
        const uint16_t begun = PrtBeginTrans(ctx_->Handle, 0);
        ASSERT_TRUE(begun == 0 || begun == PRT_POR_WITHOUT_STATUS) << begun;
        // Take whatever the start left stored, so that each query below polls.
        uint16_t record[3];
        kvr::QueryStatus(ctx_.get(), record);
    }
    void TearDown() override {
        if (open_) {
            PrtEndTrans(ctx_->Handle);
            PrtCloseDevice(ctx_->Handle);
        }
        if (emu_) emu_->stop();
        StatusTest::TearDown();
    }
    uint32_t polls() const { return emu_->counters().polls[1]; }

    std::unique_ptr<prt::emu::Emulator> emu_;
    std::unique_ptr<kvr::TKVR8260Data> ctx_ = new_context();
    bool open_ = false;
};

TEST_F(PrinterStatusTest, QueryReadsTheExceptionWordOfAnEvent) {
    emu_->key(prt::emu::Key::Start1);
    uint16_t record[3] = {};
    ctx_->LastCode = 1288;
    kvr::QueryStatus(ctx_.get(), record);
    EXPECT_EQ(record[0], 0x0020);
    EXPECT_EQ(ctx_->LastCode, 1288);
}

// OK on the paper prompt after the sheet went in: the printer is asked again and the wait
// ends with the sheet in.
TEST_F(PrinterStatusTest, PaperPromptOkAfterTheSheetWentIn) {
    ctx_->PageNo = 3;
    answerer_.on_box = [&](const Box&) { emu_->insert_document(); };
    answerer_.script({KVR8260_ANSWER_OK});
    const uint32_t before = polls();
    kvr::WaitForPaper(ctx_.get());
    EXPECT_TRUE(ctx_->PaperIn);
    ASSERT_EQ(answerer_.boxes.size(), 1u);
    EXPECT_EQ(answerer_.boxes[0].text, std::string(kPaperText) + "3");
    EXPECT_GE(polls(), before + 2);  // once before the box, once after
    EXPECT_TRUE(kvr::g_switches.ShowExceptionMessages);
    EXPECT_TRUE(monitor_.codes().empty());
}

TEST_F(PrinterStatusTest, PaperPromptCancelOnPageThree) {
    ctx_->PageNo = 3;
    answerer_.script({KVR8260_ANSWER_CANCEL});
    EXPECT_EQ(thrown([&] { kvr::WaitForPaper(ctx_.get()); }), "Printing canceled by user!");
    ASSERT_EQ(answerer_.boxes.size(), 1u);
    EXPECT_EQ(answerer_.boxes[0].text, std::string(kPaperText) + "3");
    EXPECT_FALSE(kvr::g_switches.ShowExceptionMessages);
    EXPECT_EQ(monitor_.codes(), std::vector<uint8_t>{6});
}

// A sheet already in: no prompt, no monitor message.
TEST_F(PrinterStatusTest, ASheetInEndsTheWaitAtOnce) {
    emu_->insert_document();
    ctx_->MonitorUp = -1;
    kvr::WaitForPaper(ctx_.get());
    EXPECT_TRUE(ctx_->PaperIn);
    EXPECT_TRUE(answerer_.boxes.empty());
    EXPECT_TRUE(monitor_.codes().empty());
}

// With the monitor up, a reply other than "1" ("0", or "11" that only starts with it) sends
// message 5 again without asking the printer; "1" asks the printer, which then has the sheet.
TEST_F(PrinterStatusTest, MonitorReplyOneAsksThePrinterAgain) {
    std::vector<uint32_t> polls_at;
    monitor_.set_reply([&](const MonitorMsg&) -> std::optional<std::vector<uint8_t>> {
        polls_at.push_back(polls());
        if (polls_at.size() == 1) return FakeMonitor::text_reply("0");
        if (polls_at.size() == 2) return FakeMonitor::text_reply("11");
        if (polls_at.size() == 3) return FakeMonitor::text_reply("1");
        emu_->insert_document();
        return FakeMonitor::text_reply("1");
    });
    ctx_->MonitorUp = -1;
    kvr::WaitForPaper(ctx_.get());
    EXPECT_TRUE(ctx_->PaperIn);
    EXPECT_EQ(ctx_->MonitorUp, -1);
    EXPECT_TRUE(answerer_.boxes.empty());
    ASSERT_EQ(polls_at.size(), 4u);
    EXPECT_EQ(polls_at[1], polls_at[0]);
    EXPECT_EQ(polls_at[2], polls_at[0]);
    EXPECT_GT(polls_at[3], polls_at[2]);
    EXPECT_EQ(monitor_.codes(), (std::vector<uint8_t>{5, 5, 5, 5}));
}

// ---- the ways a prompt reaches the user -----------------------------------------------------

// Answers that are not one of the box's buttons count as the answer that ends the document.
TEST(PromptHandler, AnswersOutsideTheBoxEndTheDocument) {
    const struct {
        int buttons, given, expected;
    } cases[] = {
        {KVR8260_BUTTONS_OK, KVR8260_ANSWER_OK, KVR8260_ANSWER_OK},
        {KVR8260_BUTTONS_OK, KVR8260_ANSWER_CANCEL, KVR8260_ANSWER_OK},
        {KVR8260_BUTTONS_OK_CANCEL, KVR8260_ANSWER_OK, KVR8260_ANSWER_OK},
        {KVR8260_BUTTONS_OK_CANCEL, KVR8260_ANSWER_YES, KVR8260_ANSWER_CANCEL},
        {KVR8260_BUTTONS_OK_CANCEL, 0, KVR8260_ANSWER_CANCEL},
        {KVR8260_BUTTONS_YES_NO, KVR8260_ANSWER_YES, KVR8260_ANSWER_YES},
        {KVR8260_BUTTONS_YES_NO, KVR8260_ANSWER_OK, KVR8260_ANSWER_NO},
        {KVR8260_BUTTONS_YES_NO, 99, KVR8260_ANSWER_NO},
    };
    Answerer a;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.buttons << " " << c.given);
        a.script({c.given});
        EXPECT_EQ(kvr::Prompt("cap", "text", c.buttons, KVR8260_ICON_EXCLAMATION), c.expected);
    }
    ASSERT_EQ(a.boxes.size(), std::size(cases));
    EXPECT_EQ(a.boxes[0].caption, "cap");
    EXPECT_EQ(a.boxes[0].text, "text");
}

// The program in KVR8260_PROMPT: its arguments, and its answers read from its output.
class PromptProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvrprompt.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        script_ = dir_ + "/ask.sh";
        std::ofstream(script_) << "#!/bin/sh\n"
                                  "printf '%s' \"$1\" > \"$ASK_DIR/caption\"\n"
                                  "printf '%s' \"$2\" > \"$ASK_DIR/text\"\n"
                                  "printf '%s' \"$3\" > \"$ASK_DIR/buttons\"\n"
                                  "printf \"$ASK_ANSWER\"\n"
                                  "exit \"$ASK_EXIT\"\n";
        ::chmod(script_.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string file(const std::string& name) {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string dir_, script_;
};

TEST_F(PromptProgramTest, ArgumentsAndAnswers) {
    const struct {
        int buttons;
        const char* output;
        const char* exit_code;
        int expected;
    } cases[] = {
        {KVR8260_BUTTONS_OK_CANCEL, "Cancel\\n", "0", KVR8260_ANSWER_CANCEL},
        {KVR8260_BUTTONS_OK_CANCEL, "  OK \\n", "0", KVR8260_ANSWER_OK},
        {KVR8260_BUTTONS_OK_CANCEL, "Yes\\n", "0", KVR8260_ANSWER_CANCEL},
        {KVR8260_BUTTONS_YES_NO, "Yes", "0", KVR8260_ANSWER_YES},
        {KVR8260_BUTTONS_YES_NO, "No\\n", "0", KVR8260_ANSWER_NO},
        {KVR8260_BUTTONS_YES_NO, "garbage\\n", "0", KVR8260_ANSWER_NO},
        {KVR8260_BUTTONS_YES_NO, "Yes\\n", "3", KVR8260_ANSWER_NO},
        {KVR8260_BUTTONS_OK, "", "0", KVR8260_ANSWER_OK},
        {KVR8260_BUTTONS_OK, "OK\\n", "1", KVR8260_ANSWER_OK},
    };
    const char* const words[] = {"OK", "OKCancel", "", "", "YesNo"};
    ScopedEnv program("KVR8260_PROMPT", script_.c_str());
    ScopedEnv dir("ASK_DIR", dir_.c_str());
    const std::string text = "Start 1 key was pressed!\n\r\n\rContinue printing?";
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.output << " exit " << c.exit_code);
        ScopedEnv answer("ASK_ANSWER", c.output);
        ScopedEnv exit_code("ASK_EXIT", c.exit_code);
        fs::remove(dir_ + "/caption");
        EXPECT_EQ(kvr::Prompt(kCaption, text, c.buttons, KVR8260_ICON_EXCLAMATION), c.expected);
        EXPECT_EQ(file("caption"), kCaption);
        EXPECT_EQ(file("text"), text);
        EXPECT_EQ(file("buttons"), words[c.buttons]);
    }
}

TEST_F(PromptProgramTest, AProgramThatCannotRunGivesTheEndingAnswer) {
    ScopedEnv program("KVR8260_PROMPT", (dir_ + "/missing").c_str());
    EXPECT_EQ(kvr::Prompt("c", "t", KVR8260_BUTTONS_YES_NO, 0), KVR8260_ANSWER_NO);
    EXPECT_EQ(kvr::Prompt("c", "t", KVR8260_BUTTONS_OK_CANCEL, 0), KVR8260_ANSWER_CANCEL);
}

// The answer is the program's: once it has ended, a child of it that keeps its output open
// does not hold the answer back. And the program gets none of the application's
// descriptors beyond its standard ones.
TEST_F(PromptProgramTest, TheAnswerComesWhenTheProgramEnds) {
    const std::string program = dir_ + "/leave.sh";
    std::ofstream(program) << "#!/bin/sh\n"
                              "ls /proc/$$/fd > \"$ASK_DIR/fds\"\n"
                              "sleep 1000 &\n"
                              "echo $! > \"$ASK_DIR/child\"\n"
                              "echo Yes\n";
    ::chmod(program.c_str(), 0755);
    ScopedEnv env_program("KVR8260_PROMPT", program.c_str());
    ScopedEnv dir("ASK_DIR", dir_.c_str());
    const int null_fd = ::open("/dev/null", O_RDONLY);
    const int open_fd = ::dup2(null_fd, 57);  // not close-on-exec; a number no shell takes
    ::close(null_fd);
    ASSERT_EQ(open_fd, 57);

    auto answer = std::async(std::launch::async, [] {
        return kvr::Prompt("c", "t", KVR8260_BUTTONS_YES_NO, 0);
    });
    const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The child goes in any case, which also ends a wait that did not end by itself.
    const std::string child = file("child");
    if (!child.empty()) ::kill(std::stoi(child), SIGKILL);
    EXPECT_TRUE(answered) << "the answer waited for the program's child";
    EXPECT_EQ(answer.get(), KVR8260_ANSWER_YES);
    ::close(open_fd);

    std::vector<std::string> fds;
    std::istringstream list(file("fds"));
    for (std::string fd; list >> fd;) fds.push_back(fd);
    ASSERT_FALSE(fds.empty());
    EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(open_fd)), 0) << file("fds");
}

TEST_F(PromptProgramTest, AnInstalledHandlerComesFirst) {
    ScopedEnv program("KVR8260_PROMPT", script_.c_str());
    ScopedEnv dir("ASK_DIR", dir_.c_str());
    ScopedEnv answer("ASK_ANSWER", "No");
    ScopedEnv exit_code("ASK_EXIT", "0");
    {
        Answerer a;
        a.script({KVR8260_ANSWER_YES});
        EXPECT_EQ(kvr::Prompt("c", "t", KVR8260_BUTTONS_YES_NO, 0), KVR8260_ANSWER_YES);
        EXPECT_FALSE(fs::exists(dir_ + "/caption"));
    }
    // Removed again: the program answers.
    EXPECT_EQ(kvr::Prompt("c", "t", KVR8260_BUTTONS_YES_NO, 0), KVR8260_ANSWER_NO);
    EXPECT_TRUE(fs::exists(dir_ + "/caption"));
}

// Runs `body` in a child process and returns its exit status and what it wrote to
// standard error. The child has no prompt handler and no KVR8260_PROMPT.
struct ChildResult {
    int status = -1;
    std::string err;
};
ChildResult in_child(const std::function<int()>& body, const std::function<void()>& setup) {
    int errp[2];
    if (::pipe(errp) != 0) return {};
    const OwnNames names;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(errp[0]);
        ::dup2(errp[1], 2);
        ::unsetenv("KVR8260_PROMPT");
        KVR8260SetPromptHandler(nullptr, nullptr);
        setup();
        ::_exit(body());
    }
    ::close(errp[1]);
    ChildResult r;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(errp[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) r.err.append(buf, static_cast<size_t>(n));
    }
    ::close(errp[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// No handler, no program, no controlling terminal (a session of its own): the box goes to
// standard error and the answer is the one that ends the document.
TEST(PromptNobody, TextGoesToStandardErrorWithTheEndingAnswer) {
    const struct {
        int buttons, expected;
    } cases[] = {
        {KVR8260_BUTTONS_OK, KVR8260_ANSWER_OK},
        {KVR8260_BUTTONS_OK_CANCEL, KVR8260_ANSWER_CANCEL},
        {KVR8260_BUTTONS_YES_NO, KVR8260_ANSWER_NO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buttons);
        const ChildResult r = in_child(
            [&] {
                return kvr::Prompt(kCaption, "Start 1 key was pressed!\n\r\n\rContinue printing?",
                                   c.buttons, KVR8260_ICON_EXCLAMATION);
            },
            [] { ::setsid(); });
        EXPECT_EQ(r.status, c.expected);
        EXPECT_NE(r.err.find(kCaption), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Start 1 key was pressed!\n\nContinue printing?"), std::string::npos)
            << r.err;
    }
}

// The controlling terminal: a pseudo-terminal made the child's own. The question is asked
// until a button's letter comes; end of file gives the ending answer.
TEST(PromptTerminal, AsksOnTheControllingTerminal) {
    const struct {
        int buttons;
        const char* input;
        int expected;
        size_t questions;
    } cases[] = {
        {KVR8260_BUTTONS_OK_CANCEL, "c\n", KVR8260_ANSWER_CANCEL, 1},
        {KVR8260_BUTTONS_OK_CANCEL, "o\n", KVR8260_ANSWER_OK, 1},
        {KVR8260_BUTTONS_YES_NO, "maybe\n  Y\n", KVR8260_ANSWER_YES, 2},
        {KVR8260_BUTTONS_YES_NO, "\n\x04", KVR8260_ANSWER_NO, 2},
        {KVR8260_BUTTONS_OK_CANCEL, "\x04", KVR8260_ANSWER_CANCEL, 1},
        {KVR8260_BUTTONS_OK, "\n", KVR8260_ANSWER_OK, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const std::string slave = ::ptsname(master);
        // Held until the child has the terminal open, so that the master does not see a
        // hang-up before the child arrives.
        const int held = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const OwnNames names;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            const int s = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
            if (s < 0) ::_exit(100);
            (void)!::write(ready[1], "r", 1);
            ::unsetenv("KVR8260_PROMPT");
            KVR8260SetPromptHandler(nullptr, nullptr);
            ::_exit(kvr::Prompt("Caption", "Line one\n\rLine two", c.buttons, 0));
        }
        ::close(ready[1]);
        char r;
        EXPECT_EQ(::read(ready[0], &r, 1), 1);
        ::close(ready[0]);
        ::close(held);
        // Read until the first question, answer, then read to the end.
        std::string out;
        bool answered = false;
        char buf[512];
        for (;;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // EIO once the child has gone
            out.append(buf, static_cast<size_t>(n));
            if (!answered && out.find("? ") != std::string::npos) {
                ASSERT_EQ(::write(master, c.input, std::strlen(c.input)),
                          static_cast<ssize_t>(std::strlen(c.input)));
                answered = true;
            }
        }
        ::close(master);
        int st = 0;
        ::waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.expected) << out;
        EXPECT_NE(out.find("Caption"), std::string::npos) << out;
        EXPECT_NE(out.find("Line one\r\nLine two"), std::string::npos) << out;
        size_t questions = 0;
        for (size_t p = out.find("? "); p != std::string::npos; p = out.find("? ", p + 1)) {
            ++questions;
        }
        EXPECT_EQ(questions, c.questions) << out;
    }
}

// ---- the error box ------------------------------------------------------------------------

TEST(ShowError, ApplicationErrorBox) {
    const std::runtime_error other("Out of paper.");
    const kvr::EKvr8260Except ours("Printing canceled by user!");
    const kvr::EKvr8260Except full_stop("Bad bit-image count.");
    const kvr::EKvr8260Except empty("");
    const struct {
        const std::exception* e;
        std::string name, tail;
    } cases[] = {
        {&ours, "EKvr8260Except", "Printing canceled by user!."},
        {&full_stop, "EKvr8260Except", "Bad bit-image count."},
        {&empty, "EKvr8260Except", "."},
        {&other, "std::runtime_error", "Out of paper."},
    };
    Answerer a;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.tail);
        a.boxes.clear();
        a.script({KVR8260_ANSWER_OK});
        kvr::ShowError(*c.e);
        ASSERT_EQ(a.boxes.size(), 1u);
        EXPECT_EQ(a.boxes[0].caption, "Application Error");
        EXPECT_EQ(a.boxes[0].buttons, KVR8260_BUTTONS_OK);
        EXPECT_EQ(a.boxes[0].icon, KVR8260_ICON_ERROR);
        // "Exception NAME in module MODULE at ADDRESS.\n" then the message.
        const std::string& t = a.boxes[0].text;
        const std::string head = "Exception " + std::string(c.name) + " in module ";
        ASSERT_EQ(t.rfind(head, 0), 0u) << t;
        const size_t at = t.find(" at ", head.size());
        ASSERT_NE(at, std::string::npos) << t;
        EXPECT_EQ(t.find(' ', head.size()), at) << "one word of module name: " << t;
        const size_t end = t.find(".\n", at);
        ASSERT_NE(end, std::string::npos) << t;
        EXPECT_EQ(t.substr(end + 2), c.tail);
    }
}

}  // namespace

// The driver attaches to its machine-wide state when libprtlink.so is loaded, before any
// test runs, under the namespace and directories in the environment at that moment, and
// detaches at exit under the names in the environment then. So the tests run in a child
// started with a namespace and runtime directory of their own (other test programs that
// drive printer 1 at the same time share nothing with it), which gives those names back
// before it exits; this process waits for it and removes what a child that died left. This
// process itself attaches in a directory of its own too: it starts itself again with it,
// before any library's initialisation (a pre-initialisation function).
namespace {
void status_test_preinit(int, char** argv, char** envp) {
    if (prt::test::env_value(envp, "KVR_STATUS_TEST_NS=") != nullptr ||
        prt::test::env_value(envp, "KVR_STATUS_TEST_RUN=") != nullptr) {
        return;
    }
    static char run[] = "/tmp/kvrstatus.XXXXXX";
    if (::mkdtemp(run) == nullptr) std::abort();
    static char vars[4][128];
    std::snprintf(vars[0], sizeof vars[0], "PRT_STATE_DIR=%s/state", run);
    std::snprintf(vars[1], sizeof vars[1], "PRT_RUNTIME_DIR=%s", run);
    std::snprintf(vars[2], sizeof vars[2], "PRT_NAMESPACE=kstp%d", static_cast<int>(::getpid()));
    std::snprintf(vars[3], sizeof vars[3], "KVR_STATUS_TEST_RUN=%s", run);
    char* add[] = {vars[0], vars[1], vars[2], vars[3]};
    prt::test::exec_self_with(argv, envp, add, 4);
}
__attribute__((section(".preinit_array"), used)) void (*const g_status_test_preinit)(
    int, char**, char**) = status_test_preinit;
}  // namespace

int main(int argc, char** argv) {
    if (const char* ns = std::getenv("KVR_STATUS_TEST_NS")) {
        g_own_ns = ns;
        g_own_run = std::getenv("PRT_RUNTIME_DIR");
        g_own_state = std::getenv("PRT_STATE_DIR");
        ::testing::InitGoogleTest(&argc, argv);
        const int rc = RUN_ALL_TESTS();
        // The fixtures leave their own names set.
        ::setenv("PRT_NAMESPACE", g_own_ns.c_str(), 1);
        ::setenv("PRT_RUNTIME_DIR", g_own_run.c_str(), 1);
        ::setenv("PRT_STATE_DIR", g_own_state.c_str(), 1);
        ::unsetenv("PRT_CONFIG_DIR");
        return rc;
    }
    const char* run = std::getenv("KVR_STATUS_TEST_RUN");
    if (run == nullptr) return 1;
    const std::string ns = "kst" + std::to_string(::getpid());
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        ::setenv("KVR_STATUS_TEST_NS", ns.c_str(), 1);
        ::setenv("PRT_NAMESPACE", ns.c_str(), 1);
        ::setenv("PRT_RUNTIME_DIR", run, 1);
        ::setenv("PRT_STATE_DIR", (std::string(run) + "/state").c_str(), 1);
        ::execv("/proc/self/exe", argv);
        std::perror("execv");
        ::_exit(127);
    }
    int st = 0;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    fs::remove_all(run, ec);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}
