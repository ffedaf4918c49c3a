// A private store folder with computed system keys the test chooses, and the registration's
// surroundings recorded.
#pragma once

#include "com_corvantis_TamberlynHelper/Helper/HelperSystemStore.hpp"
#include "com_corvantis_TamberlynHelper/Helper/InterfaceRegistration.hpp"
#include "platform/sysconfig/DynamicStore.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tamberlyn::helper::testing {

using platform::PropertyList;
using Dict = PropertyList::Dictionary;
using Array = PropertyList::Array;

class RegistrationStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ifreg-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        setenv("TAMBERLYN_RUN_DIR", (root / "run").c_str(), 1);
        setenv("TAMBERLYN_SYSTEM_DIR", (root / "system").c_str(), 1);
        platform::DynamicStore::setSystemKeysSource([this] { return systemKeys; });
        store = platform::DynamicStore::create("test");
        ASSERT_TRUE(store);
    }
    void TearDown() override
    {
        store.reset();
        platform::DynamicStore::setSystemKeysSource(nullptr);
        unsetenv("TAMBERLYN_RUN_DIR");
        unsetenv("TAMBERLYN_SYSTEM_DIR");
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }

    // Every key the programs wrote below the network services.
    Dict writtenServiceKeys() const
    {
        auto values = store->copyMultiple({}, {"(State|Setup):/Network/Service/com\\.corvantis\\..*"});
        return Dict(values.begin(), values.end());
    }

    // A tunnel interface's own state as the system publishes it.
    void interfaceState(const std::string& name, const Dict& ipv4, const Dict& ipv6 = {})
    {
        if (!ipv4.empty()) systemKeys["State:/Network/Interface/" + name + "/IPv4"] = ipv4;
        if (!ipv6.empty()) systemKeys["State:/Network/Interface/" + name + "/IPv6"] = ipv6;
    }

    std::filesystem::path root;
    Dict systemKeys;
    std::shared_ptr<platform::DynamicStore> store;
};

} // namespace tamberlyn::helper::testing
