/*
 * Decides when the update feed is asked, fetches it and tells the user or the delegate what came
 * of it. The user's checks and the timer's looks both end in check(), which settles on an address
 * and either refuses it or sends one request; the answer goes on to the main queue, where
 * finishCheck reads the feed and chooses whom to tell. checking_ is set before the request starts
 * and cleared in finishCheck, so one check runs at a time, and userInitiated_ says whether errors
 * and "up to date" are shown. The timer's and the request's callbacks hold the updater weakly, so
 * it can go away while either is pending.
 */
#include "platform/update/Updater.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchTimer.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/http/ClearTextRule.hpp"
#include "platform/http/URLSession.hpp"
#include "platform/ui/Alert.hpp"
#include "platform/ui/Workspace.hpp"

#include <iostream>

namespace platform {

namespace {

// A missing key, a value that is not a string and an empty string all give the fallback.
std::string infoString(const char* key, std::string fallback = {})
{
    const auto* value = Bundle::main().objectForInfoDictionaryKey(key);
    const auto* text = value ? value->asString() : nullptr;
    return text && !text->empty() ? *text : fallback;
}

std::string applicationName() { return infoString("CFBundleName", "The application"); }

double secondsSinceEpoch(std::chrono::system_clock::time_point when)
{
    return std::chrono::duration<double>(when.time_since_epoch()).count();
}

long runAlert(const std::string& title, const std::string& text, const std::vector<std::string>& buttons)
{
    Alert alert;
    alert.setMessageText(title);
    alert.setInformativeText(text);
    alert.setAlertStyle(AlertStyle::informational);
    for (const auto& button : buttons) alert.addButtonWithTitle(button);
    // Has to come before runModal, which returns only with the user's answer.
    Application::shared().activateIgnoringOtherApps(true);
    return alert.runModal();
}

} // namespace

void StandardUserDriver::showUpToDate(const std::string& applicationName, const std::string& displayVersion)
{
    runAlert(localizedString("You're up to date!"),
             format(localizedString("%@ %@ is currently the newest version available."), applicationName, displayVersion),
             {localizedString("OK")});
}

void StandardUserDriver::showUpdateFound(const std::string& applicationName, const AppcastItem& item,
                                         const std::string& currentDisplayVersion)
{
    std::string text = format(localizedString("%@ %@ is now available; you have %@. Install it with your system's "
                                              "package manager."),
                              applicationName, item.displayVersion, currentDisplayVersion);
    // The release's page is preferred and the download stands in for it. With neither there is no
    // second button, so nothing can be opened.
    const auto link = item.infoURL ? item.infoURL : item.downloadURL;
    if (item.downloadURL) text += "\n\n" + format(localizedString("It is also available from %@"), *item.downloadURL);
    std::vector<std::string> buttons{localizedString("OK")};
    if (link) buttons.push_back(localizedString("More Info"));
    const long response =
        runAlert(format(localizedString("A new version of %@ is available!"), applicationName), text, buttons);
    // Testing link again guards the dereference, whatever response the alert returns.
    if (link && response == ModalResponse::alertSecondButtonReturn) Workspace::openURL(*link);
}

void StandardUserDriver::showUpdaterError(const std::string& applicationName, const std::string& reason)
{
    runAlert(localizedString("Update Error!"),
             format(localizedString("%@ could not check for updates: %@"), applicationName, reason),
             {localizedString("OK")});
}

// Defaults passed in are kept by reference and must outlive the updater. The object has to be
// owned by a shared_ptr, because its callbacks reach it through weak_from_this.
Updater::Updater(std::weak_ptr<UpdaterDelegate> delegate, std::shared_ptr<UpdateUserDriver> driver,
                 UserDefaults* defaults)
    : defaults_(defaults ? *defaults : UserDefaults::standard()), delegate_(std::move(delegate)), driver_(driver ? std::move(driver) : std::make_shared<StandardUserDriver>()),
      session_(URLSession::create(URLSessionConfiguration::ephemeral()))
{
}

Updater::~Updater()
{
    // There is no timer until startUpdater has been called.
    if (timer_) timer_->cancel();
    session_->invalidateAndCancel();
}

bool Updater::automaticallyChecksForUpdates() const
{
    // Presence is tested before the value, so that a stored "off" is told apart from no setting,
    // which falls to the bundle and then to on.
    if (defaults().object(automaticChecksKey)) return defaults().boolForKey(automaticChecksKey);
    const auto* info = Bundle::main().objectForInfoDictionaryKey(automaticChecksKey);
    const auto on = info ? info->asBool() : std::nullopt;
    return on.value_or(true);
}

std::chrono::seconds Updater::updateCheckInterval() const
{
    std::optional<double> seconds;
    if (defaults().object(checkIntervalKey))
        seconds = defaults().doubleForKey(checkIntervalKey);
    else if (const auto* info = Bundle::main().objectForInfoDictionaryKey(checkIntervalKey))
        seconds = info->asReal();
    // Written as !(x > 0) so that NaN is caught with zero and negative values. The upper bound
    // keeps the cast below within range. Such values give the default day, not the minimum hour.
    if (!seconds || !(*seconds > 0) || *seconds > 1e9) return defaultCheckInterval;
    // Fractions are cut off, then short intervals are raised: 1.0 becomes 3600 seconds, while
    // 7200.5 becomes 7200.
    return std::max(minimumCheckInterval, std::chrono::seconds(static_cast<std::int64_t>(*seconds)));
}

// The delegate is asked at each call, so a changed feed counts from the next check. A string it
// returns is used even if empty; the bundle serves only when it returns nothing.
std::optional<std::string> Updater::feedURLString() const
{
    if (auto delegate = delegate_.lock())
        if (auto named = delegate->feedURLString()) return named;
    const std::string bundled = infoString(feedURLKey);
    if (bundled.empty()) return std::nullopt;
    return bundled;
}

// feedURLString does not read this key from the defaults, so removing it leaves the feed in use
// unchanged.
void Updater::clearFeedURLFromUserDefaults() { defaults().removeObject(feedURLKey); }

void Updater::startUpdater(std::chrono::milliseconds firstCheckDelay)
{
    // Empty if no shared_ptr owns the updater, and the timer's looks would then do nothing. For
    // the same reason this can't be called from the constructor.
    std::weak_ptr<Updater> weak = weak_from_this();
    timer_ = DispatchTimer::create(DispatchQueue::main(), [weak] {
        if (auto self = weak.lock()) self->scheduledLook();
    });
    timer_->schedule(firstCheckDelay, std::chrono::hours(1));
}

void Updater::scheduledLook()
{
    // Returning while a check is under way keeps the look from joining it; the next hourly look
    // decides afresh.
    if (!automaticallyChecksForUpdates() || checking_) return;
    // Zero or less counts as never checked. With an interval of 86400 seconds, a check 60 seconds
    // ago ends the look here, and one 172800 seconds ago lets it go on.
    const double last = defaults().doubleForKey(lastCheckTimeKey);
    const double now = secondsSinceEpoch(std::chrono::system_clock::now());
    // A last check in the future (the clock went back) counts as long ago.
    if (last > 0 && last <= now && now - last < static_cast<double>(updateCheckInterval().count())) return;
    checkForUpdatesInBackground();
}

void Updater::checkForUpdates() { check(true); }

void Updater::checkForUpdatesInBackground() { check(false); }

void Updater::check(bool userInitiated)
{
    if (checking_) {
        // The user's check joins the one under way, which then shows its outcome.
        userInitiated_ = userInitiated_ || userInitiated;
        return;
    }
    // The checks below run from no feed, to an unusable address, to a forbidden one, so the reason
    // given is the first that applies and *url is read only once it is known to exist.
    const auto feed = feedURLString();
    const auto url = feed ? URL::parse(*feed) : std::nullopt;
    std::optional<std::string> refusal;
    if (!feed)
        refusal = localizedString("this copy names no update feed.");
    else if (!url || !url->host())
        refusal = format(localizedString("the update feed's address \"%@\" is not valid."), *feed);
    // What decides which release the user is told to install never crosses the network in
    // the clear.
    else if (!allowedWebAddress(*url))
        refusal = format(localizedString("the update feed's address \"%@\" is not a secure (https) address."), *feed);
    // A refusal leaves checking_ false and writes no last check time, so the next hourly look
    // tries again instead of waiting out the interval.
    if (refusal) {
        std::cerr << "Update check: " << *refusal << std::endl;
        if (userInitiated) driver_->showUpdaterError(applicationName(), *refusal);
        return;
    }
    // Set before the request starts, so that a call made from now on joins this check instead of
    // sending a second request.
    checking_ = true;
    userInitiated_ = userInitiated;
    URLRequest request(*url, URLRequest::CachePolicy::reloadIgnoringLocalAndRemoteCacheData, requestTimeout);
    std::weak_ptr<Updater> weak = weak_from_this();
    session_
        ->dataTask(std::move(request),
                   [weak](std::optional<std::vector<std::uint8_t>> data, std::shared_ptr<URLResponse> response,
                          std::optional<URLError> error) {
                       // The cast gives null for a missing response as well as for one that is not
                       // HTTP. The status is then 0, which finishCheck treats as a failure.
                       const auto* http = dynamic_cast<const HTTPURLResponse*>(response.get());
                       const int status = http ? http->statusCode() : 0;
                       std::optional<std::string> failure;
                       if (error) failure = error->description();
                       // The updater's flags and the user interface belong to the main thread, so
                       // the handler touches neither and passes the plain results on.
                       DispatchQueue::main()->async([weak, data = std::move(data), status, failure] {
                           if (auto self = weak.lock()) self->finishCheck(data, status, failure);
                       });
                   })
        ->resume();
}

void Updater::finishCheck(std::optional<std::vector<std::uint8_t>> data, int status, std::optional<std::string> failure)
{
    // Both flags are read and cleared before anyone is told. An alert or a delegate may start
    // another check from within the calls below, and it would otherwise join this finished one and
    // get no answer.
    const bool userInitiated = userInitiated_;
    checking_ = userInitiated_ = false;
    // Recorded for failed checks too, so an unreachable feed is asked again by the schedule after
    // a full interval, not at each hourly look.
    defaults().set(lastCheckTimeKey, PropertyList(secondsSinceEpoch(std::chrono::system_clock::now())));

    std::optional<std::string> problem;
    std::optional<Appcast> appcast;
    if (failure) {
        problem = format(localizedString("the update feed could not be reached (%@)."), *failure);
    } else if (status != 200) {
        problem = format(localizedString("the update feed answered with HTTP status %@."), std::to_string(status));
    } else {
        std::string why;
        // A missing body becomes an empty view, which parse refuses with a reason. The view
        // borrows from data, while the parsed items own their strings.
        const std::string_view bytes(data ? reinterpret_cast<const char*>(data->data()) : "", data ? data->size() : 0);
        appcast = Appcast::parse(bytes, &why);
        if (!appcast) problem = format(localizedString("the update feed could not be read (%@)."), why);
    }
    const std::string name = applicationName();
    if (problem) {
        std::cerr << "Update check: " << *problem << std::endl;
        if (userInitiated) driver_->showUpdaterError(name, *problem);
        return;
    }
    // Without a bundle version this is empty, and an empty version is older than one such as
    // "5100".
    const std::string current = infoString("CFBundleVersion");
    const std::string currentDisplay = infoString("CFBundleShortVersionString", current);
    const auto newer = appcast->newestNewerThan(current);
    if (!newer) {
        if (userInitiated) driver_->showUpToDate(name, currentDisplay);
        return;
    }
    // Locked once, so the delegate stays alive through all the calls below.
    auto delegate = delegate_.lock();
    // Ends before the driver is reached: the delegate's reminder replaces the alert, and the user
    // is not counted as having turned to the release.
    if (!userInitiated && delegate && delegate->supportsGentleScheduledUpdateReminders()) {
        delegate->willHandleShowingUpdate(*newer, false);
        return;
    }
    // The delegate hears first, since showUpdateFound may block: the standard driver returns only
    // when its alert has been answered.
    if (delegate) delegate->willHandleShowingUpdate(*newer, userInitiated);
    if (delegate) delegate->didReceiveUserAttentionForUpdate(*newer);
    driver_->showUpdateFound(name, *newer, currentDisplay);
}

} // namespace platform
