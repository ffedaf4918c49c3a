// A private run and system folder per test, and computed system keys the test chooses.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/sysconfig/DynamicStore.hpp"

namespace platform::testing {

// Each test gets a fresh root with both folder variables pointing below it; run and system
// themselves are not created here.
class StoreFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "sysconfig-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    setenv("TAMBERLYN_RUN_DIR", (root / "run").c_str(), 1);
    setenv("TAMBERLYN_SYSTEM_DIR", (root / "system").c_str(), 1);
    // The lambda reads systemKeys at each call, so a test may change it after SetUp. It holds
    // this, so TearDown has to unset it before the fixture goes.
    DynamicStore::setSystemKeysSource([this] { return systemKeys; });
  }
  void TearDown() override {
    DynamicStore::setSystemKeysSource(nullptr);
    unsetenv("TAMBERLYN_RUN_DIR");
    unsetenv("TAMBERLYN_SYSTEM_DIR");
    std::error_code error;
    std::filesystem::remove_all(root, error);
  }

  std::filesystem::path root;
  PropertyList::Dictionary systemKeys;
};

}  // namespace platform::testing
