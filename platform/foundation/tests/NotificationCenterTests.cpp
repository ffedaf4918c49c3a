#include "platform/foundation/NotificationCenter.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace platform;

TEST(NotificationCenter, DeliversByNameAndSender)
{
    NotificationCenter center;
    int senderA = 0, senderB = 0;
    std::vector<std::string> seen;
    const auto byName = center.addObserver("Wake", nullptr, [&](const Notification& n) { seen.push_back("byName:" + n.name); });
    const auto bySender = center.addObserver("", &senderA, [&](const Notification& n) { seen.push_back("bySender:" + n.name); });
    center.addObserver("Wake", &senderB, [&](const Notification& n) {
        seen.push_back("both:" + *n.userInfo.at("reason").asString());
    });

    center.post("Wake", &senderB, {{"reason", "lid"}});
    center.post("Sleep", &senderA);
    EXPECT_EQ(seen, (std::vector<std::string>{"byName:Wake", "both:lid", "bySender:Sleep"}));

    seen.clear();
    center.removeObserver(byName);
    center.removeObserver(bySender);
    center.removeObserver(bySender); // twice is harmless
    center.post("Wake", &senderA);
    center.post("Wake", &senderB, {{"reason", "key"}});
    EXPECT_EQ(seen, (std::vector<std::string>{"both:key"}));
}

TEST(NotificationCenter, ObserversMayChangeTheCentreWhileBeingCalled)
{
    NotificationCenter center;
    int calls = 0;
    NotificationCenter::ObserverID second = 0;
    center.addObserver("n", nullptr, [&](const Notification&) {
        ++calls;
        center.removeObserver(second);                                     // skipped for this post too
        center.addObserver("n", nullptr, [&](const Notification&) { ++calls; }); // called from the next post on
        if (calls == 1) center.post("other");
    });
    second = center.addObserver("n", nullptr, [&](const Notification&) { calls += 100; });
    center.post("n");
    EXPECT_EQ(calls, 1);
    center.post("n");
    EXPECT_EQ(calls, 3);
}

TEST(NotificationCenter, PostsFromManyThreads)
{
    NotificationCenter center;
    std::atomic<int> count{0};
    center.addObserver("tick", nullptr, [&](const Notification&) { ++count; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                center.post("tick");
                const auto id = center.addObserver("tock", nullptr, [](const Notification&) {});
                center.removeObserver(id);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(count.load(), 2000);
    EXPECT_NE(&NotificationCenter::defaultCenter(), &center);
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}
