// The application's update checks: the feed is read over HTTPS (plain HTTP only on the
// loopback) with the process's trust rules, its newest release compared with the bundle's
// CFBundleVersion, and the user told the outcome. Nothing is downloaded or installed: the
// system's package manager brings the update.
//
//   auto updater = std::make_shared<platform::Updater>(delegate);
//   updater->startUpdater();      // scheduled checks while "SUEnableAutomaticChecks" is on
//   updater->checkForUpdates();   // the user's check: up to date, a newer release, or an error
//
// Settings, in the user defaults (the bundle information stands in for each):
//   SUFeedURL                  the feed when the delegate names none (the bundle's only)
//   SUEnableAutomaticChecks    scheduled checks on (the default) or off
//   SUScheduledCheckInterval   seconds between scheduled checks; one day unless set, one hour at least
//   SULastCheckTime            when the last check ended, seconds since the epoch (written here)
//
// Main thread only; the feed's answer comes back to the main queue.
#pragma once

#include "platform/update/Appcast.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class DispatchTimer;
class URLSession;
class UserDefaults;

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // The feed to read; nothing leaves it to the bundle's SUFeedURL.
    virtual std::optional<std::string> feedURLString() { return std::nullopt; }
    // True: a release found by a scheduled check is left to willHandleShowingUpdate alone
    // (a reminder of the delegate's own), and the alert waits for a check of the user's.
    virtual bool supportsGentleScheduledUpdateReminders() { return false; }
    // A newer release is about to be shown to the user, or handed to the delegate's reminder.
    virtual void willHandleShowingUpdate(const AppcastItem&, bool /*userInitiated*/) {}
    // The user turns to the release's alert.
    virtual void didReceiveUserAttentionForUpdate(const AppcastItem&) {}
};

// What the user sees of a check.
class UpdateUserDriver {
public:
    virtual ~UpdateUserDriver() = default;
    virtual void showUpToDate(const std::string& applicationName, const std::string& displayVersion) = 0;
    virtual void showUpdateFound(const std::string& applicationName, const AppcastItem& item,
                                 const std::string& currentDisplayVersion) = 0;
    virtual void showUpdaterError(const std::string& applicationName, const std::string& reason) = 0;
};

// Alerts; "More Info" opens the release's page (else its download) in the browser.
class StandardUserDriver : public UpdateUserDriver {
public:
    void showUpToDate(const std::string& applicationName, const std::string& displayVersion) override;
    void showUpdateFound(const std::string& applicationName, const AppcastItem& item,
                         const std::string& currentDisplayVersion) override;
    void showUpdaterError(const std::string& applicationName, const std::string& reason) override;
};

class Updater : public std::enable_shared_from_this<Updater> {
public:
    static constexpr const char* feedURLKey = "SUFeedURL";
    static constexpr const char* automaticChecksKey = "SUEnableAutomaticChecks";
    static constexpr const char* checkIntervalKey = "SUScheduledCheckInterval";
    static constexpr const char* lastCheckTimeKey = "SULastCheckTime";
    static constexpr std::chrono::seconds defaultCheckInterval{24 * 60 * 60};
    static constexpr std::chrono::seconds minimumCheckInterval{60 * 60};
    // Seconds the feed may go without answering.
    static constexpr double requestTimeout = 30;

    // The delegate is held weakly; without a driver the standard one serves, without defaults
    // the process's standard ones.
    explicit Updater(std::weak_ptr<UpdaterDelegate> delegate, std::shared_ptr<UpdateUserDriver> driver = nullptr,
                     UserDefaults* defaults = nullptr);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Starts the schedule: a first look `firstCheckDelay` from now, then one every hour; each
    // makes a scheduled check once the interval has passed since the last check, while
    // automatic checks are on (read at each look, so the setting counts from the next one).
    void startUpdater(std::chrono::milliseconds firstCheckDelay = std::chrono::seconds(5));
    // The user's check: every outcome is shown.
    void checkForUpdates();
    // A scheduled check: only a newer release is shown (or handed to the delegate's reminder).
    void checkForUpdatesInBackground();
    // Forgets a feed stored in the user defaults.
    void clearFeedURLFromUserDefaults();

    bool automaticallyChecksForUpdates() const;
    std::chrono::seconds updateCheckInterval() const;
    // The delegate's feed, else the bundle's; nothing when neither names one.
    std::optional<std::string> feedURLString() const;
    // Whether a check waits for the feed.
    bool sessionInProgress() const { return checking_; }

private:
    void check(bool userInitiated);
    void finishCheck(std::optional<std::vector<std::uint8_t>> data, int status, std::optional<std::string> failure);
    void scheduledLook();
    UserDefaults& defaults() const { return defaults_; }

    UserDefaults& defaults_;
    std::weak_ptr<UpdaterDelegate> delegate_;
    std::shared_ptr<UpdateUserDriver> driver_;
    std::shared_ptr<URLSession> session_;
    std::shared_ptr<DispatchTimer> timer_;
    bool checking_ = false;
    bool userInitiated_ = false;
};

} // namespace platform
