/*
 * Checks what a connection reports about itself: its log, traffic rates and totals, time connected
 * and ciphers. The tests set the inputs by hand and read back numbers and finished texts. Log
 * stamps and durations follow `wallClock`, while traffic is sampled by a timer on `dispatchClock`.
 * A traffic test therefore sets `counters` first and then advances that clock, because a sample
 * sees only what is set when the timer fires. Sampling also needs the connected state, which
 * starts it.
 */
#include "tests/support/app/connections/ConnectionTestFixture.hpp"

#include "platform/foundation/ByteCountFormatter.hpp"
#include "platform/foundation/DateFormatting.hpp"

using namespace connectiontest;
using namespace std::chrono_literals;
using Totals = corvantis::NetworkInterface::TrafficTotals;

TEST_F(ConnectionTest, LogLinesAreStampedAndCappedAtAThousand)
{
    auto connection = makeConnection(false);
    connection->addLogEntry(VPNGUIConnection::LogLevel::warning, "first");
    const auto entries = connection->log();
    ASSERT_EQ(entries.size(), 1u);
    // The stamp can be compared exactly because the clock belongs to the fixture and the test does
    // not move it in between.
    EXPECT_EQ(entries[0].line, platform::formatLogTimestamp(wallClock.now()) + ": first");
    EXPECT_EQ(entries[0].level, VPNGUIConnection::LogLevel::warning);

    for (int i = 1; i <= 1000; ++i) connection->addLogEntry(VPNGUIConnection::LogLevel::info, "line " + std::to_string(i));
    const auto log = messages(*connection);
    ASSERT_EQ(log.size(), 1000u);
    EXPECT_EQ(log.front(), "line 1") << "the 1001st entry evicts the first";
    EXPECT_EQ(log.back(), "line 1000");
    const std::string contents = connection->logContents();
    // Line breaks stand only between entries: 1000 lines have 999 of them and none at the end.
    EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), 999);
    EXPECT_TRUE(contents.ends_with(": line 1000"));

    connection->clearLog();
    EXPECT_EQ(connection->logContents(), "");
}

TEST_F(ConnectionTest, LogLinesReachTheGlobalLogOnlyThroughADelegateThatWantsThem)
{
    struct Case {
        const char* name;
        bool withDelegate;
        bool appendToGlobalLog;
        std::size_t written;
    };
    // The case without a delegate still sets the flag to true, so the missing delegate alone must
    // keep the line out.
    for (const auto& c : {Case{"no delegate", false, true, 0}, Case{"global log off", true, false, 0},
                          Case{"global log on", true, true, 1}}) {
        auto recorder = std::make_shared<RecordingConnectionDelegate>();
        recorder->setAppendToGlobalLog(c.appendToGlobalLog);
        // Set before the connection is made, so that the new connection gets this case's recorder
        // and not an earlier one.
        delegate = recorder;
        auto connection = makeConnection(c.withDelegate);
        connection->addLogEntry(VPNGUIConnection::LogLevel::info, "Initialization Sequence Completed");
        connection->clearLog(); // publishes no line
        EXPECT_EQ(recorder->globalLog().size(), c.written) << c.name;
        if (c.written)
            EXPECT_EQ(recorder->globalLog()[0],
                      platform::formatLogTimestamp(wallClock.now()) + ": Initialization Sequence Completed");
    }
}

TEST_F(ConnectionTest, TrafficSamplesPrimeFollowRestartsAndFormatTheirTexts)
{
    auto connection = makeConnection(false);
    // Known counters have to be in place before the connected state starts the timer, as its first
    // sample is due at once.
    connection->counters = Totals{1000, 2000};
    connection->setStateWithReason({State::connected, std::nullopt});
    ASSERT_TRUE(connection->trackTrafficRatesTimer());

    struct Tick {
        const char* name;
        std::optional<Totals> counters;
        VPNGUIConnection::Traffic rate;
        // Bytes from before a counter restart. The total is this plus the latest counter, which
        // keeps it from falling when a counter starts again.
        VPNGUIConnection::Traffic prior;
        VPNGUIConnection::TextPair rateTexts;
        VPNGUIConnection::TextPair totalTexts;
        VPNGUIConnection::TextPair menuTotalTexts;
    };
    // Rates show whole units of 1024, so 1023 gives "0 KB" and 1024 gives "1 KB", while totals
    // round, so 3023 gives "3 KB". On the restart 3048 moves into the prior total and the new
    // counter, 100, is itself the rate; outgoing traffic goes on normally with 4047 - 3023 = 1024.
    // Unknown counters give a rate of 0 and leave the totals alone.
    const std::vector<Tick> ticks{
        // The timer fires at once: that sample only primes.
        {"first sample", Totals{1000, 2000}, {0, 0}, {0, 0}, {"0 KB", "0 KB"}, {"1,000 bytes", "2 KB"}, {"0 KB", "2 KB"}},
        {"counting", Totals{3048, 3023}, {2048, 1023}, {0, 0}, {"2 KB", "0 KB"}, {"3 KB", "3 KB"}, {"3 KB", "3 KB"}},
        // A counter falling from 3048 to 100 would read as a huge rate without the restart rule.
        {"in restarts", Totals{100, 4047}, {100, 1024}, {3048, 0}, {"0 KB", "1 KB"}, {"3 KB", "4 KB"}, {"3 KB", "4 KB"}},
        {"counters unknown", std::nullopt, {0, 0}, {3048, 0}, {"0 KB", "0 KB"}, {"3 KB", "4 KB"}, {"3 KB", "4 KB"}},
    };
    bool first = true;
    for (const auto& tick : ticks) {
        connection->counters = tick.counters;
        // Advancing by zero runs the sample that is already due; after that one is due each
        // second.
        dispatchClock->advance(first ? 0s : 1s);
        first = false;
        const auto in = connection->trafficInRates();
        const auto out = connection->trafficOutRates();
        ASSERT_TRUE(in && out) << tick.name;
        // The history has 60 entries from the first sample on, with the newest at the back.
        EXPECT_EQ(in->size(), 60u) << tick.name;
        EXPECT_EQ(out->size(), 60u) << tick.name;
        EXPECT_EQ(std::pair(in->back(), out->back()), tick.rate) << tick.name;
        EXPECT_EQ(std::pair(*connection->priorTotalTrafficIn(), *connection->priorTotalTrafficOut()), tick.prior)
            << tick.name;
        EXPECT_EQ(connection->trafficRateStrings(), tick.rateTexts) << tick.name;
        EXPECT_EQ(connection->trafficTotalStrings(), tick.totalTexts) << tick.name;
        EXPECT_EQ(connection->menuTrafficTotalStrings(), tick.menuTotalTexts) << tick.name;
    }
    // The sample with unknown counters did not overwrite the last known value.
    EXPECT_EQ(*connection->lastTrafficIn(), 100u);
    EXPECT_EQ(*connection->priorTotalTrafficIn() + *connection->lastTrafficIn(), 3148u) << "nothing counted is lost";

    // Once disconnected the timer is still there but no longer samples.
    connection->setStateWithReason({State::disconnected, std::nullopt});
    const auto history = connection->trafficInRates();
    // A jump this large would show up in the history if even one of the next five seconds were
    // sampled.
    connection->counters = Totals{900000, 900000};
    dispatchClock->advance(5s);
    EXPECT_EQ(connection->trafficInRates(), history);
    EXPECT_TRUE(connection->trackTrafficRatesTimer());
}

TEST_F(ConnectionTest, AfterResetTheFirstSampleOnlyPrimesAgain)
{
    auto connection = makeConnection(false);
    connection->counters = Totals{5000, 5000};
    connection->setStateWithReason({State::connected, std::nullopt});
    dispatchClock->advance(0s);
    connection->counters = Totals{9000, 9000};
    dispatchClock->advance(1s);
    // 9000 - 5000 over one second: the first sample set the base and only the second gives a rate.
    EXPECT_EQ(*connection->currentTrafficRateIn(), 4000u);

    connection->resetConnectionState();
    // This flag makes the next sample prime again. With the last value back at 0, the 12000 below
    // would otherwise be read as a rate of 12000.
    EXPECT_EQ(connection->firstTrafficRateRead(), true);
    EXPECT_EQ(*connection->lastTrafficIn(), 0u);
    EXPECT_EQ(connection->trafficTotalStrings(), (VPNGUIConnection::TextPair{"0 bytes", "0 bytes"}));

    connection->counters = Totals{12000, 12000};
    connection->setStateWithReason({State::connected, std::nullopt});
    dispatchClock->advance(0s);
    EXPECT_EQ(*connection->currentTrafficRateIn(), 0u) << "no rate across attempts";
    // Priming holds back only the rate; the counter itself is taken over at once and so enters the
    // totals.
    EXPECT_EQ(*connection->lastTrafficIn(), 12000u);
    // The reset also emptied the history, so the 4000 measured before it is gone.
    EXPECT_EQ(connection->trafficInRates(), std::vector<std::uint64_t>(60, 0));
}

TEST_F(ConnectionTest, ConnectedTimeTexts)
{
    struct Case {
        std::int64_t seconds;
        const char* description;
        const char* shortDescription;
    };
    // The long text leaves out units that are zero and, from one day on, the seconds: 90061 is
    // 86400 + 3600 + 60 + 1 and loses its last second. The short text keeps only the largest unit.
    // Both cut and never round up, so 7199 stays "1 hour" and 172799 stays "1 day".
    const std::vector<Case> cases{
        {0, "", ""},
        {1, "1 second", "1 second"},
        {59, "59 seconds", "59 seconds"},
        {60, "1 minute", "1 minute"},
        {61, "1 minute, 1 second", "1 minute"},
        {119, "1 minute, 59 seconds", "1 minute"},
        {120, "2 minutes", "2 minutes"},
        {3600, "1 hour", "1 hour"},
        {3725, "1 hour, 2 minutes, 5 seconds", "1 hour"},
        {7199, "1 hour, 59 minutes, 59 seconds", "1 hour"},
        {7200, "2 hours", "2 hours"},
        {86399, "23 hours, 59 minutes, 59 seconds", "23 hours"},
        {86400, "1 day", "1 day"},
        {90061, "1 day, 1 hour, 1 minute", "1 day"},
        {172799, "1 day, 23 hours, 59 minutes", "1 day"},
        {172800, "2 days", "2 days"},
    };
    auto connection = makeConnection(false);
    // A connection that was never connected has a duration of 0 and an empty text, not "0
    // seconds".
    EXPECT_EQ(connection->connectedDuration(), 0);
    EXPECT_EQ(connection->connectedTimeDescription(), "");
    connection->setStateWithReason({State::connected, std::nullopt});
    EXPECT_EQ(connection->connectedTime, wallClock.seconds());
    for (const auto& c : cases) {
        // Moving the start back gives each duration without touching the clock.
        connection->connectedTime = wallClock.seconds() - c.seconds;
        EXPECT_EQ(connection->connectedDuration(), c.seconds);
        EXPECT_EQ(connection->connectedTimeDescription(), c.description) << c.seconds;
        EXPECT_EQ(connection->connectedTimeShortDescription(), c.shortDescription) << c.seconds;
    }
    wallClock.advance(10s);
    connection->connectedTime = wallClock.seconds() - 5;
    EXPECT_EQ(connection->connectedDuration(), 5) << "the duration follows the clock";
}

TEST_F(ConnectionTest, CipherTexts)
{
    using Cipher = VPNGUIConnection::Cipher;
    using ControlCipher = VPNGUIConnection::ControlCipher;
    auto connection = makeConnection(false);
    // No cipher is known yet, which gives no value at all, not an empty text.
    EXPECT_EQ(connection->cipherDescription(), std::nullopt);
    EXPECT_EQ(connection->controlCipherDescription(), std::nullopt);

    struct DataCase {
        Cipher cipher;
        const char* text;
    };
    // A key size of 0 or below counts as unknown and drops the whole bracket.
    for (const auto& c : {DataCase{{"AES-256-GCM", 256}, "AES-256-GCM (256 bit key)"},
                          DataCase{{"CHACHA20-POLY1305", 0}, "CHACHA20-POLY1305"},
                          DataCase{{"BF-CBC", -1}, "BF-CBC"}}) {
        connection->cipher = c.cipher;
        EXPECT_EQ(connection->cipherDescription(), c.text);
    }
    struct ControlCase {
        ControlCipher cipher;
        const char* text;
    };
    // The third field names the key type and is left out when unset. The fourth does not appear in
    // the text, even when it is the only one given. Without a key size the bracket goes, and the
    // key type with it.
    for (const auto& c : {ControlCase{{"TLS_AES_256_GCM_SHA384", 2048, "RSA", std::nullopt},
                                      "TLS_AES_256_GCM_SHA384 (2048 bit RSA key)"},
                          ControlCase{{"TLS_AES_256_GCM_SHA384", 256, std::nullopt, "X25519"},
                                      "TLS_AES_256_GCM_SHA384 (256 bit key)"},
                          ControlCase{{"TLS_CHACHA20_POLY1305_SHA256", 0, "EC", "extra"},
                                      "TLS_CHACHA20_POLY1305_SHA256"}}) {
        connection->controlCipher = c.cipher;
        EXPECT_EQ(connection->controlCipherDescription(), c.text);
    }
}
