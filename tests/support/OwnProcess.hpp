// Runs a test's body in a fresh run of the test program, for what a process does only once
// (a shared object made on first use): gtest's threadsafe death-test style starts the program
// again for this one test. The body's failures go to its standard error, which the failed test
// here shows, and end it with status 1, which fails the test here.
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
        // The fresh run's own reporting is silenced: its failures go to standard error.
        if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
          const auto& result = *test->result();
          for (int i = 0; i < result.total_part_count(); ++i)
            if (const auto& part = result.GetTestPartResult(i); part.failed())
              std::fprintf(stderr, "%s:%d: Failure\n%s\n", part.file_name() ? part.file_name() : "?",
                           part.line_number(), part.message());
        }
        std::fflush(nullptr);
        // No static destructors: threads of the body may still run.
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace testsupport
