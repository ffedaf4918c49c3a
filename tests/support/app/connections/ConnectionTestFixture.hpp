// A connection under test with a recording delegate, a wall clock the test moves and a
// dispatch clock the test pumps (the traffic timer runs on it).
#pragma once

#include "tests/support/app/connections/ConnectionTestSupport.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "platform/dispatch/Clock.hpp"

#include <gtest/gtest.h>

namespace connectiontest {

using namespace tamberlyn;
using namespace tamberlyn::testing;
using State = VPNGUIConnection::State;
using Change = RecordingConnectionDelegate::Change;

// The texts of a connection's log, without their time stamps.
inline std::vector<std::string> logMessages(const VPNGUIConnection& connection)
{
    std::vector<std::string> out;
    for (const auto& entry : connection.log()) out.push_back(entry.line.substr(entry.line.find(": ") + 2));
    return out;
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Clock::setCurrent(dispatchClock); }
    void TearDown() override { platform::Clock::setCurrent(nullptr); }

    template <class T = HookRecordingConnection>
    std::shared_ptr<T> makeConnection(bool withDelegate = true)
    {
        auto configuration = std::make_shared<corvantis::OpenVPNConfiguration>();
        std::weak_ptr<VPNGUIConnectionDelegate> owner;
        if (withDelegate) owner = delegate;
        return VPNGUIConnection::make<T>("connection-uid", configuration, owner);
    }
    static std::vector<std::string> messages(const VPNGUIConnection& connection) { return logMessages(connection); }

    TestWallClock wallClock;
    ScopedApplicationContext app{std::make_shared<ApplicationContext>(wallClock.services())};
    std::shared_ptr<platform::FakeClock> dispatchClock = std::make_shared<platform::FakeClock>();
    std::shared_ptr<RecordingConnectionDelegate> delegate = std::make_shared<RecordingConnectionDelegate>();
};

} // namespace connectiontest
