// The front panel's HTTP side without a browser: commands from the page run as on standard
// input and only with the page's header, the event stream starts with everything so far and
// then sends only what is new, and status answers are put in words.
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "emulator/emulator.h"
#include "emulator/frame.h"
#include "emulator/http_panel.h"

namespace prt::emu {
namespace {

using json = nlohmann::json;

class PanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Config cfg;
        cfg.on_frame = [this](const FrameRecord& r) { panel_.on_frame(r); };
        emu_ = std::make_unique<Emulator>(cfg);
        std::string error;
        ASSERT_TRUE(panel_.start(*emu_, "127.0.0.1", 0, &error)) << error;
        client_ = std::make_unique<httplib::Client>("127.0.0.1", panel_.port());
        client_->set_read_timeout(5, 0);
    }
    void TearDown() override {
        panel_.stop();
        emu_.reset();
    }
    httplib::Result page_command(const std::string& line, bool with_header = true) {
        httplib::Headers h;
        if (with_header) h.emplace("X-Prtsim-Panel", "1");
        return client_->Post("/command", h, line, "text/plain");
    }
    json state() {
        auto r = client_->Get("/state");
        EXPECT_TRUE(r);
        return r ? json::parse(r->body) : json{};
    }

    HttpPanel panel_{Config{}};
    std::unique_ptr<Emulator> emu_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(PanelTest, CommandsNeedThePagesHeaderAndRunAsOnStandardInput) {
    auto r = page_command("insert", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_FALSE(emu_->document_in()) << "a request without the header must not reach the printer";

    r = page_command("insert\nremove");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_FALSE(emu_->document_in());

    r = page_command("insert");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    EXPECT_TRUE(emu_->document_in());
    // The same replies as standard input's, errors included.
    for (const std::string line : {"fault nonsense", "stats", "codepage"}) {
        r = page_command(line);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, emu_->command(line)) << line;
    }
    EXPECT_EQ(panel_.command("remove", "stdin"), "ok");
    EXPECT_FALSE(emu_->document_in());

    // Both are on the timeline, with who gave them; questions that only read are not.
    std::vector<std::string> events;
    const json st = state();
    for (const json& e : st["events"]) events.push_back(e[2]);
    SCOPED_TRACE(st["events"].dump());
    EXPECT_NE(std::find(events.begin(), events.end(), "page: insert"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "stdin: remove"), events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), "page: stats"), events.end());
}

TEST_F(PanelTest, AnswersOnlyToALoopbackHostName) {
    struct Case {
        const char* host;
        int status;
    };
    const Case cases[] = {{"127.0.0.1:8260", 200},    {"localhost:8260", 200},
                          {"[::1]:8260", 200},        {"localhost", 200},
                          {"evil.example:8260", 403}, {"127.0.0.1.evil.example", 403}};
    for (const Case& c : cases) {
        auto r = client_->Get("/state", {{"Host", c.host}});
        ASSERT_TRUE(r) << c.host;
        EXPECT_EQ(r->status, c.status) << c.host;
    }
}

TEST_F(PanelTest, PanelStateFollowsTheClerksCommands) {
    struct Case {
        std::string line;
        std::string field, want;
    };
    const Case cases[] = {
        {"key cover", "cover", "open"},   {"fault lose-answer 999999999", "line", "cut"},
        {"fault clear", "line", "whole"}, {"power off", "power", "false"},
        {"power on", "power", "true"},    {"insert", "sheet", "in"},
        {"remove", "sheet", "out"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(page_command(c.line));
        // The sampler brings the model up to date after each command.
        std::string got;
        for (int i = 0; i < 100; ++i) {
            const json v = state()["status"][c.field];
            got = v.is_string() ? v.get<std::string>() : v.dump();
            if (got == c.want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(got, c.want) << c.line;
    }
    httplib::Headers h{{"X-Prtsim-Panel", "1"}};
    ASSERT_TRUE(client_->Post("/panel?cover=closed&sheet=passbook", h, "", "text/plain"));
    std::string cover, kind;
    for (int i = 0; i < 100 && (cover != "closed" || kind != "passbook"); ++i) {
        const json s = state()["status"];
        cover = s["cover"];
        kind = s["sheet_kind"];
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(cover, "closed");
    EXPECT_EQ(kind, "passbook");
}

// Reads the event stream until `enough` holds for the messages so far.
std::vector<json> read_events(uint16_t port,
                              const std::function<bool(const std::vector<json>&)>& enough) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    std::vector<json> msgs;
    std::string buf;
    c.Get("/events", [&](const char* data, size_t n) {
        buf.append(data, n);
        size_t end;
        while ((end = buf.find("\n\n")) != std::string::npos) {
            const std::string block = buf.substr(0, end);
            buf.erase(0, end + 2);
            if (block.rfind("data: ", 0) == 0) msgs.push_back(json::parse(block.substr(6)));
        }
        return !enough(msgs);
    });
    return msgs;
}

TEST_F(PanelTest, StreamStartsWithEverythingSoFarThenSendsOnlyWhatIsNew) {
    // Frames before the page opens: a break from the printer and a power cycle.
    emu_->command("break");
    emu_->command("power cycle");
    // The panel takes frames as its sampler comes round: wait until it has them.
    for (int i = 0; i < 200 && state()["frames"].size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<json> msgs;
    std::mutex mu;
    std::condition_variable cv;
    bool streaming = false;  // the first message came
    std::thread reader([&] {
        msgs = read_events(panel_.port(), [&](const std::vector<json>& m) {
            if (!m.empty()) {
                const std::lock_guard<std::mutex> lock(mu);
                streaming = true;
                cv.notify_all();
            }
            return !m.empty() && m.back()["status"]["sheet"] == "in";
        });
        const std::lock_guard<std::mutex> lock(mu);
        streaming = true;  // or the stream ended without one: the checks below say so
        cv.notify_all();
    });
    // The first message is there before the clerk acts: wait for the stream, then act.
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return streaming; });
    }
    ASSERT_TRUE(page_command("insert"));
    reader.join();
    ASSERT_GE(msgs.size(), 2u);
    std::vector<std::string> first;
    for (const json& f : msgs[0]["frames"]) first.push_back(f[2]);
    const std::vector<std::string> want = {"break", "power off", "power on"};
    EXPECT_EQ(first, want);
    // Later messages do not repeat them.
    for (size_t i = 1; i < msgs.size(); ++i) {
        for (const json& f : msgs[i]["frames"]) {
            EXPECT_EQ(std::find(want.begin(), want.end(), f[2].get<std::string>()), want.end())
                << "message " << i << " repeats " << f.dump();
        }
    }
}

TEST(PanelStatusWords, AnswersInWords) {
    struct Case {
        uint8_t unit;
        std::vector<uint8_t> data;
        std::string want;
    };
    const Case cases[] = {
        {1, {}, ""},  // an acknowledgement
        {1,
         {0x88, 0x00, 0x1C, 0x00, 0x30},
         "print unit: power-on reset, document inserted, model 1C features 00 level 30"},
        {1, {0x40, 0x00, 0x00, 0x00, 0x00}, "print unit: no document"},
        {1, {0x00, 0x00, 0x00, 0x00, 0x00}, "print unit: clean"},
        {1,
         {0x01, 0x22, 0x00, 0x34, 0x12},
         "print unit: Stop key or cover opened, exception, error 02, detail 4660"},
        {1, {0x00, 0x40, 0x0A, 0x00, 0x00}, "print unit: multiuser key, MF1 key, MF3 key"},
        {2,
         {0x00, 0x00, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00},
         "REMS unit: power-on reset, status available"},
        {2, {0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00}, "REMS unit: exception, error 04"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HttpPanel::status_words(build_frame(c.unit, kCtlRoom, c.data)), c.want)
            << hex(c.data);
    }
}

}  // namespace
}  // namespace prt::emu
