// A fresh headless host and a fake clock for each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/dispatch/Clock.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"

// Gives each test its own headless window host and fake clock, installed as the current ones
// before the test and taken out after it. Time moves through advance(), which needs SetUp() to
// have run.
class WindowHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_shared<platform::HeadlessWindowHost>();
    platform::Application::shared().setHost(host);
    clock = std::make_shared<platform::FakeClock>();
    platform::Clock::setCurrent(clock);
  }
  void TearDown() override {
    platform::Clock::setCurrent(nullptr);
    platform::Application::shared().setHost(nullptr);
  }
  void advance(double seconds) {
    // Fractions count: 0.25 becomes 250,000,000 nanoseconds.
    clock->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  }

  std::shared_ptr<platform::HeadlessWindowHost> host;
  std::shared_ptr<platform::FakeClock> clock;
};
