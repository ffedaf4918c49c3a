// What the application's end-to-end runs share: they need root, outlive a child that died
// (SIGPIPE ignored), and give each lab a name of this test process's own.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

namespace tamberlynrun::test {

// The control socket's answer to a command that worked.
inline const std::vector<std::string> ok{"OK"};

inline bool contains(const std::vector<std::string>& lines, const std::string& piece)
{
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(piece) != std::string::npos; });
}

class ApplicationRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        std::signal(SIGPIPE, SIG_IGN);
    }
    static std::string labName(const std::string& tag) { return "tmb-" + std::to_string(::getpid()) + "-" + tag; }
};

} // namespace tamberlynrun::test
