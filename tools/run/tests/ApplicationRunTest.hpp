// What the application's end-to-end runs share: they need root, outlive a child that died
// (SIGPIPE ignored), and give each lab a name of this test process's own.
#pragma once

#include "tools/run/ApplicationRun.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tamberlynrun::test {

// What every test file of the runs reaches for; `using namespace tamberlynrun::test;` brings it in.
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamberlynrun::ApplicationRun;

// The control socket's answer to a command that worked.
inline const std::vector<std::string> ok{"OK"};

// The Connections pane's list starts 48 points up and 20 in, rows are 30 high: a point in the
// first row's name cell.
inline constexpr int rowX = 60, firstRowY = 343;

inline bool contains(const std::vector<std::string>& lines, const std::string& piece)
{
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(piece) != std::string::npos; });
}

// Lines as one text, for failure messages.
inline std::string text(const std::vector<std::string>& lines)
{
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

inline std::string labName(const std::string& tag) { return "tmb-" + std::to_string(::getpid()) + "-" + tag; }

// False (the test to skip) without root; a child that dies must not take the test with it.
inline bool rootWithoutSigpipe()
{
    if (::geteuid() != 0) return false;
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

// A folder of the test's own under /tmp ("/tmp/<prefix>-XXXXXX"), removed on every path out;
// empty when it could not be made.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix)
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Clicks the connection's row through the control socket and waits for it to connect, then
// clicks it in the status menu and waits for it to disconnect; false at the first step that fails.
inline bool connectsAndDisconnects(ApplicationRun& run, const std::string& connection)
{
    if (run.control("click " + connection) != ok) return false;
    auto connected = run.waitForState(connection, "Connected", 45s);
    if (!connected || connected->value("state") != "Connected") return false;
    if (!run.click(connection)) return false;
    auto disconnected = run.waitForState(connection, "Disconnected", 30s);
    return disconnected && disconnected->value("state") == "Disconnected";
}

// The lab connection clicked in the status menu connects, with an address from the lab's pool.
inline void expectConnectsFromTheStatusMenu(ApplicationRun& run)
{
    const std::string name = ApplicationRun::connectionName;
    ASSERT_EQ(run.control("click " + name), ok);
    auto connected = run.waitForState(name, "Connected", 45s);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->value("state"), "Connected") << run.lab().log();
    EXPECT_TRUE(connected->value("ipv4").starts_with("10.8.0.")) << connected->value("ipv4");
}

// The alerts the application shows now ("title\ttext" each), none when it does not answer.
inline std::vector<std::string> alertsNow(const ApplicationRun& run)
{
    return run.control("alerts").value_or(std::vector<std::string>{});
}

// Waits for an alert of that title; the last reading (check it).
inline std::optional<std::vector<std::string>> waitForAlert(const ApplicationRun& run, const std::string& title,
                                                            std::chrono::milliseconds limit)
{
    return run.waitForReply("alerts", [&](const auto& lines) { return contains(lines, title + "\t"); }, limit);
}

// The settings window opened from the status menu, once its connection list shows `piece`;
// nothing when the menu had no such row. The last reading otherwise (check it).
inline std::optional<std::vector<std::string>> openSettings(ApplicationRun& run, const std::string& piece)
{
    if (!run.click("Settings…")) return std::nullopt;
    return run.waitForReply("tree Settings", [&](const auto& lines) { return contains(lines, piece); }, 10s);
}

// What the application needs to draw its web views on the suite's display.
inline std::map<std::string, std::string> engineEnvironment()
{
    const char* display = std::getenv("DISPLAY");
    return {{"DISPLAY", display ? display : ""}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"},
            {"GSETTINGS_BACKEND", "memory"}, {"GIO_USE_VFS", "local"}};
}

class ApplicationRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!rootWithoutSigpipe()) GTEST_SKIP() << "needs root";
    }
    static std::string labName(const std::string& tag) { return test::labName(tag); }
};

} // namespace tamberlynrun::test
