// Runs a test's body in a fresh run of the test program, for what a process does only once
// (a shared object made on first use): gtest's threadsafe death-test style starts the program
// again for this one test. The body's failures print there and end it with status 1, which
// fails the test here.
//
//   TEST_F(Fixture, MadeOnFirstUse) {
//     testsupport::inOwnProcess([&] { ... EXPECT_...; });
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace testsupport {

inline void inOwnProcess(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::fflush(nullptr);
        // No static destructors: threads of the body may still run.
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace testsupport
