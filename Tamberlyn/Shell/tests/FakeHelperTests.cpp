// The fake helper is what the application's unit tests talk to; these cases hold it to the
// command channel's behaviour that those tests rely on.
#include "tests/support/app/FakeHelper.hpp"

#include <gtest/gtest.h>

#include <thread>

using tamberlyn::testing::FakeHelper;
using platform::PropertyList;
using namespace std::chrono_literals;

TEST(FakeHelper, AnswersFromItsTableAndRecordsEverySendInOrder)
{
    auto helper = FakeHelper::make();
    helper->answer("getSecureGlobalSetting", FakeHelper::reply({{"status", PropertyList("OK")}, {"setting", PropertyList(std::int64_t{1})}}));
    helper->answer("unregisterInterface", FakeHelper::noReply());
    helper->answer("readFile", FakeHelper::reply(FakeHelper::ok(), 50ms));

    struct Case {
        const char* command;
        bool wait;
        std::int64_t timeout;
        bool replied;
    };
    const std::vector<Case> cases{
        {"getSecureGlobalSetting", true, 10, true},
        {"getSecureGlobalSetting", false, 10, false}, // not waiting: the reply is dropped
        {"unregisterInterface", true, 0, false},
        {"unknownCommand", true, 5, false},
        {"readFile", true, 10, true},  // a reply after a delay within the timeout
        {"readFile", true, 0, true},   // no limit
    };
    for (const auto& c : cases) {
        auto reply = helper->send(c.command, corvantis::IPCDictionary{{"path", PropertyList(std::string(c.command))}},
                                  c.wait, c.timeout);
        EXPECT_EQ(reply.has_value(), c.replied) << c.command;
    }
    const auto sent = helper->sent();
    ASSERT_EQ(sent.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(sent[i].command, cases[i].command);
        EXPECT_EQ(sent[i].content.at("path"), PropertyList(std::string(cases[i].command)));
        EXPECT_EQ(sent[i].wait, cases[i].wait);
    }
}

TEST(FakeHelper, DisconnectWakesAWaitingSendAndRefusesLaterOnes)
{
    auto helper = FakeHelper::make();
    helper->answer("installHelperTools", FakeHelper::reply(FakeHelper::ok(), 60s));
    std::optional<corvantis::IPCDictionary> reply = FakeHelper::ok();
    std::thread sender([&] { reply = helper->send("installHelperTools", std::nullopt, true, 0); });
    ASSERT_TRUE(helper->waitForCommands(1));
    helper->disconnect();
    sender.join(); // would take a minute without the wake-up
    EXPECT_EQ(reply, std::nullopt);
    EXPECT_FALSE(helper->isEstablished());
    EXPECT_EQ(helper->commands(), std::vector<std::string>{"installHelperTools"});
}
