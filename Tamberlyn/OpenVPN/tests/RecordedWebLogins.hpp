// Records the web logins a connection begins instead of opening them.
#pragma once

#include "Tamberlyn/OpenVPN/ConnectionWebLogins.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace openvpntest {

using namespace tamberlyn;

// Gives the word used for a mode in the recorded events, which the tests compare literally.
inline std::string modeName(WebAuthenticationMode mode)
{
    switch (mode) {
    case WebAuthenticationMode::openvpn: return "openvpn";
    case WebAuthenticationMode::aws: return "aws";
    case WebAuthenticationMode::watchguard: return "watchguard";
    }
    // Reached only by a value outside the three enumerators. Without a default label, a compiler
    // that checks switches can point out a mode added later.
    return "?";
}

// The logins begun, as "<n>:<url>|<mode>|<method>|<hidden>|<ephemeral>|<callback host>|<trusted>",
// and "close:<n>" as each ends.
class RecordedLogins {
public:
    // What the connection holds as its open login. It refers to the recorder without owning it, so
    // the recorder must outlive every login it handed out.
    class Login : public ConnectionWindow {
    public:
        Login(RecordedLogins& owner, int number) : owner_(owner), number_(number) {}
        void close() override { owner_.add("close:" + std::to_string(number_)); }

    private:
        RecordedLogins& owner_;
        int number_;
    };

    // The installed function captures this object's address, so the recorder must stay where it is
    // until its destructor uninstalls the function. Use one at a time: destroying either of two
    // would clear the shared setting.
    RecordedLogins()
    {
        setConnectionWebLogins([this](const std::shared_ptr<WebAuthenticationDelegate>& delegate,
                                      const ConnectionWebLogin& login) -> std::shared_ptr<ConnectionWindow> {
            // Counts from 1, and a login that fails takes a number too.
            const int number = ++begun_;
            add(std::to_string(number) + ":" + login.url.string() + "|" + modeName(login.mode) + "|" + login.method + "|" +
                (login.hidden ? "hidden" : "shown") + "|" + (login.ephemeral ? "ephemeral" : "kept") + "|" +
                login.callbackHost.value_or("-") + "|" +
                (login.trustedCertsForSession ? std::to_string(login.trustedCertsForSession->size()) : "-"));
            // The start is already recorded at this point, and a login is still returned after the
            // failure, so the caller receives the failure before the login.
            if (failWith) delegate->webAuthenticationFailed(*failWith);
            return std::make_shared<Login>(*this, number);
        });
    }
    ~RecordedLogins() { setConnectionWebLogins(nullptr); }

    std::vector<std::string> events() const
    {
        // Returns a copy made under the lock, so a caller can compare it while further events
        // arrive.
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Reported from inside the start.
    std::optional<std::string> failWith;

private:
    void add(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    int begun_ = 0;
};

} // namespace openvpntest
