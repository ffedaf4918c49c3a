// Cookie selection by name and dot-trimmed domain; the completion comes once, on the main
// queue, after every deletion, whatever order the store finishes them in.
#include "Tamberlyn/WebAuth/Login/WebCookies.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace tamberlyn;
using platform::WebCookie;

// Each value, "1" to "4", occurs once, so a test can tell from the value alone which cookie was
// picked. The first and third entries have the same name and differ in the leading dot of the
// domain, so a filter for "vpn.example.com" has to take both.
const std::vector<WebCookie> cookies = {
    {"wg_samld_session_id", "1", "vpn.example.com", "/"},  {"other", "2", "vpn.example.com", "/"},
    {"wg_samld_session_id", "3", ".vpn.example.com", "/"}, {"wg_samld_session_id", "4", "example.org", "/"},
};

TEST(WebCookies, DeletesTheNamedCookiesOfTheDomainAndCompletesOnTheMainQueueAfterAll)
{
    // An absent domain matches cookies of any domain. Dots are trimmed at both ends:
    // "vpn.example.com." still finds "1" and "3", and "..example.org" finds "4". The last case
    // deletes nothing, yet its completion has to come as well.
    struct Case {
        std::optional<std::string> domain;
        std::vector<std::string> deleted;
    } cases[] = {
        {std::nullopt, {"1", "3", "4"}},
        {"vpn.example.com.", {"1", "3"}},
        {"..example.org", {"4"}},
        {"elsewhere.net", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> deleted;
        std::vector<std::thread> stores;
        int completions = 0;
        bool onMain = false;
        std::atomic<int> finished{0};
        int finishedAtCompletion = -1;
        deleteWebCookies(
            cookies, "wg_samld_session_id", c.domain,
            [&](const WebCookie& cookie, std::function<void()> done) {
                // The size is read after this push, so three deletions get delays of 40, 20 and 0
                // milliseconds and finish in reverse order.
                deleted.push_back(cookie.value);
                // The store finishes later, on a thread of its own, the first deletion last.
                stores.emplace_back([done, &finished, delay = 60 - 20 * static_cast<int>(deleted.size())] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                    // Counted before done(), so a completion set off by the last done() already
                    // sees this deletion in the count.
                    ++finished;
                    done();
                });
            },
            [&] {
                ++completions;
                finishedAtCompletion = finished;
                onMain = platform::DispatchQueue::current() == platform::DispatchQueue::main();
            });
        // Checked before the main loop runs, so the store must have been asked for each deletion
        // by the time deleteWebCookies returns.
        EXPECT_EQ(deleted, c.deleted) << c.domain.value_or("any domain");
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return completions > 0; }, std::chrono::seconds(5)));
        // The threads use the local counter by reference and have to end before it goes out of
        // scope. Destroying a thread that is still joinable would end the process.
        for (auto& store : stores) store.join();
        // The condition is never met, so this just runs the loop for 50 milliseconds, giving a
        // second completion the chance to show up in the count.
        platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(finishedAtCompletion, static_cast<int>(c.deleted.size()));
        EXPECT_TRUE(onMain);
    }
}

TEST(WebCookies, FindsTheFirstCookieOfANameInListOrder)
{
    std::vector<std::string> found;
    // The first name occurs three times in the list and must give "1". Nothing runs the main loop
    // before the check, so the callback has to come during the call, also for a name that is
    // missing.
    for (const char* name : {"wg_samld_session_id", "other", "missing"})
        findWebCookie(cookies, name, [&](std::optional<WebCookie> cookie) { found.push_back(cookie ? cookie->value : "none"); });
    EXPECT_EQ(found, (std::vector<std::string>{"1", "2", "none"}));
}

} // namespace
