// Runs the current test once more inside a network namespace, as its own process, so that every
// thread of that run (the dispatch workers too) sees the namespace's routes, links and, through
// "ip netns exec", its /etc/netns/<name>/ files.
//
//   TEST_F(T, X) {
//       if (!rerun::inside()) { netns::Namespace ns("x"); ...set it up...; rerun::runInside(ns); return; }
//       ...the test proper, inside...
//   }
#pragma once

#include "tests/support/NetnsHarness.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace rerun {

constexpr const char* insideVariable = "TAMBERLYN_TEST_INSIDE_NETNS";

inline bool inside() { return getenv(insideVariable) != nullptr; }

// The run inside is stopped by its pid after `limit`; its output shows when it failed.
inline void runInside(const netns::Namespace& ns, std::chrono::milliseconds limit = std::chrono::seconds(40))
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    setenv(insideVariable, "1", 1);
    std::string output;
    const int status = ns.exec({std::filesystem::read_symlink("/proc/self/exe").string(), filter}, limit, &output);
    unsetenv(insideVariable);
    EXPECT_EQ(status, 0) << output;
    // A filter that matched nothing passes as well; the run must have run the test.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

} // namespace rerun
