/*
 * Runs a server's security-key request behind a small window. showAndStart puts run on a global
 * queue; each pass takes the shared FIDO instance, tries the keys through performRegistration or
 * performAuthentication, and then ends or sleeps before the next. answer turns a good reply into
 * text for the delegate. An answer, a failure, the time-out and the user's cancel all end in
 * cancel, which drops the delegate and the keys and closes the window, so anything meant for the
 * connection must be sent before it. The request fields are read without the lock and must be set
 * before showAndStart.
 */
#include "Tamberlyn/WebAuth/SecurityKey/U2FWindowController.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/Shell/Gzip.hpp"
#include "Tamberlyn/WebAuth/FIDO/FIDODevice.hpp"
#include "Tamberlyn/Windows/OpenVPNPromptWindows.hpp"
#include "Tamberlyn/Windows/PromptControls.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/dispatch/DispatchWorkItem.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/ProgressIndicator.hpp"
#include "platform/ui/TextField.hpp"

namespace tamberlyn {

using platform::localizedString;

namespace {

constexpr const char* errorPrefix = "FIDO Authentication Error: ";

std::shared_ptr<platform::Window> buildU2FWindow(platform::WindowController& owner)
{
    // The reference cast throws std::bad_cast for any other controller, so this builder serves
    // U2FWindowController alone. It also fills the controller's control members, which are null
    // until it has run.
    auto& c = dynamic_cast<U2FWindowController&>(owner);
    auto window = prompt::window(460, 190);
    // The frames leave 20 on both sides of the 460 width (20 + 420 + 20), and the rows do not
    // overlap: status 44 to 62, progress 70 to 86, message 92 to 144, title 150 to 170.
    c.titleTextField = prompt::label("", {20, 150, 420, 20});
    c.titleTextField->setFont(platform::Font::boldSystemFont(13));
    c.messageTextField = prompt::wrappingLabel({20, 92, 420, 52});
    c.progressIndicator = std::make_shared<platform::ProgressIndicator>(platform::Rect(20, 70, 420, 16));
    c.progressIndicator->setIndeterminate(true);
    c.statusTextField = prompt::label("", {20, 44, 300, 18});
    // Captured by reference: a shared_ptr here would make the controller own itself through its
    // own button.
    c.cancelButton = prompt::cancelButton([&c] { c.cancelButtonClicked(); });
    for (const std::shared_ptr<platform::View>& v : std::initializer_list<std::shared_ptr<platform::View>>{
             c.titleTextField, c.messageTextField, c.progressIndicator, c.statusTextField, c.cancelButton})
        window->contentView()->addSubview(v);
    layoutButtonsFromRight(window.get(), {c.cancelButton});
    return window;
}

std::string base64Of(const std::vector<std::uint8_t>& bytes) { return platform::base64Encode(bytes); }

class SecurityKeyWindow final : public PromptWindow<U2FWindowController, SecurityKeyPrompt> {
public:
    using PromptWindow::PromptWindow;
    // Goes to the quiet cancel, so a connection that closes its prompt gets no log line and no
    // disconnect back.
    void close() override { controller->cancel(); }
    void setUp(const std::shared_ptr<ChallengeRequestDelegate>& delegate, const std::string& reference,
               const std::string& username, const std::string& origin, std::shared_ptr<FIDORequest> request,
               bool registration) override
    {
        controller->setDelegate(delegate);
        controller->reference = reference;
        controller->username = username;
        controller->origin = origin;
        controller->request = std::move(request);
        controller->registration = registration;
    }
    void setTexts(const std::string& windowTitle, const std::string& title, const std::string& message,
                  const std::string& status) override
    {
        // The null checks let the texts be set on a controller whose window or controls are not
        // built; such a text is dropped, not kept for later.
        if (const auto& window = controller->window()) window->setTitle(windowTitle);
        if (controller->titleTextField) controller->titleTextField->setStringValue(title);
        if (controller->messageTextField) controller->messageTextField->setStringValue(message);
        if (controller->statusTextField) controller->statusTextField->setStringValue(status);
    }
    void startProgressAnimation() override
    {
        if (controller->progressIndicator) controller->progressIndicator->startAnimation();
    }
    void showAndStart() override { controller->showAndStart(); }
};

} // namespace

std::shared_ptr<SecurityKeyPrompt> makeSecurityKeyPrompt()
{
    return std::make_shared<SecurityKeyWindow>(std::make_shared<U2FWindowController>());
}

U2FWindowController::U2FWindowController()
    : WindowController((prompt::registerResource(windowResourceName, buildU2FWindow), windowResourceName))
{
}

U2FWindowController::~U2FWindowController() = default;

void U2FWindowController::windowDidLoad()
{
    if (const auto& w = window()) w->center();
}

void U2FWindowController::setDelegate(const std::shared_ptr<ChallengeRequestDelegate>& delegate)
{
    std::lock_guard lock(lock_);
    delegate_ = delegate;
}

// Returns a strong reference, so the delegate cannot die while the caller uses it. It is null once
// cancel() has run or the delegate is gone, and callers take that as "nobody to tell".
std::shared_ptr<ChallengeRequestDelegate> U2FWindowController::delegate() const
{
    std::lock_guard lock(lock_);
    return delegate_.lock();
}

bool U2FWindowController::isCancelled() const { return cancelled_; }

std::shared_ptr<FIDOAuthentication> U2FWindowController::fido() const
{
    std::lock_guard lock(lock_);
    return fido_;
}

void U2FWindowController::setStatus(const char* text)
{
    // Waits for the main thread, which is why capturing `text` and the members by reference works.
    // The caller must not hold lock_: the main thread may itself be waiting for it, and neither
    // would go on.
    corvantis::syncOnMain([&] {
        if (statusTextField) statusTextField->setStringValue(localizedString(text));
    });
}

void U2FWindowController::setTitle(const char* text)
{
    corvantis::syncOnMain([&] {
        if (titleTextField) titleTextField->setStringValue(localizedString(text));
    });
}

void U2FWindowController::logError(const char* text)
{
    // Does nothing when the delegate is gone or is not a VPNGUIConnection. The prefix and text are
    // joined before the lookup, so the localization key is the whole sentence, such as "FIDO
    // Authentication Error: Authentication timeout".
    if (auto connection = std::dynamic_pointer_cast<VPNGUIConnection>(delegate()))
        connection->addLogEntry(VPNGUIConnection::LogLevel::error, localizedString(std::string(errorPrefix) + text));
}

void U2FWindowController::showAndStart()
{
    showWindow();
    // The strong reference keeps the controller alive for the whole run, even if the opener lets
    // go of it. shared_from_this needs the controller to be owned by a shared_ptr.
    auto self = std::static_pointer_cast<U2FWindowController>(shared_from_this());
    platform::DispatchQueue::global(platform::QoS::defaultQoS)->async([self] {
        self->cancelled_ = false;
        self->run(timeoutSeconds);
    });
}

void U2FWindowController::sleepOneSecond()
{
    // On the dispatch clock, so that a test's clock moves it as it moves the time-out.
    auto done = std::make_shared<platform::DispatchSemaphore>(0);
    {
        std::lock_guard lock(lock_);
        // closed_ is checked and sleeping_ published under the lock that cancel() holds to set and
        // signal them. So a cancel either is seen here or finds the semaphore; it cannot fall
        // between the two and leave the loop asleep.
        if (closed_) return;
        sleeping_ = done;
    }
    // The block owns the semaphore too: after an early wake by cancel() it still fires later and
    // signals an object that exists.
    platform::DispatchQueue::global(platform::QoS::defaultQoS)->asyncAfter(std::chrono::seconds(1),
                                                                          [done] { done->signal(); });
    done->wait();
    std::lock_guard lock(lock_);
    sleeping_.reset();
}

void U2FWindowController::run(int timeout)
{
    // The time-out and the main-thread blocks hold the window weakly, so a time-out still queued
    // does not keep a finished window alive.
    std::weak_ptr<U2FWindowController> weak = std::static_pointer_cast<U2FWindowController>(shared_from_this());
    auto timeoutItem = platform::DispatchWorkItem::create([weak] {
        if (auto self = weak.lock()) self->handleTimeout();
    });
    // Scheduled once, before the loop, so the limit covers the whole run, including time spent
    // waiting for another window's keys.
    platform::DispatchQueue::global(platform::QoS::defaultQoS)->asyncAfter(std::chrono::seconds(timeout), timeoutItem);

    bool raised = false;
    // After the connection's cancel() the loop must not take the keys again for nobody.
    while (!cancelled_ && !closed_) {
        if (!fido()) {
            // Null means another owner has the instance. Once taken, it is kept in fido_ across
            // retries, so a second window cannot slip in between two passes.
            auto acquired = FIDOAuthentication::acquire(weak);
            if (!acquired) {
                platform::DispatchQueue::main()->async([weak] {
                    if (auto self = weak.lock()) self->showWaitingForOtherWindow();
                });
                sleepOneSecond();
                if (cancelled_) break;
                continue;
            }
            // Held to the end of this block, so closed_ and fido_ change together with respect to
            // cancel(). On the break the lock is released before `acquired`, as locals are
            // destroyed in reverse order.
            std::lock_guard lock(lock_);
            // cancel() ran meanwhile: the instance goes again at once.
            if (closed_) break;
            fido_ = std::move(acquired);
        }
        // Reached only while holding the keys; a window still waiting for them has gone round by
        // `continue` and is not raised.
        if (!raised) {
            platform::DispatchQueue::main()->async([weak] {
                if (auto self = weak.lock()) self->bringToFront();
            });
        }
        const AttemptResult result = registration ? performRegistration() : performAuthentication();
        if (result == AttemptResult::failed) {
            // After a cancel the delegate is already null, so an attempt that fails because of
            // that cancel adds no second line and no second disconnect.
            if (auto connection = std::dynamic_pointer_cast<VPNGUIConnection>(delegate())) {
                connection->addLogEntry(VPNGUIConnection::LogLevel::error,
                                        localizedString("FIDO Authentication Error: Authentication failed"));
                connection->disconnect(true, "FIDO Error");
            }
            break;
        }
        if (result == AttemptResult::finished) break;
        if (cancelled_) break;
        sleepOneSecond();
        raised = true;
        if (cancelled_) break;
    }
    timeoutItem->cancel();
    // Every way out of the loop comes through here. Running it again after an earlier cancel() is
    // harmless: the instance is already gone and the flags already set.
    cancel();
}

U2FWindowController::AttemptResult U2FWindowController::performRegistration()
{
    // This copy keeps the instance alive through the key call even when cancel() empties fido_, so
    // the keys are free for others only after the attempt returns.
    const auto instance = fido();
    auto registrationRequest = std::dynamic_pointer_cast<FIDORegistrationRequest>(request);
    // A request of the other kind fails the attempt for good, since scanning again could not
    // change it.
    if (!instance || !registrationRequest) return AttemptResult::failed;
    setTitle("FIDO Registration Requested");
    if (FIDODevice::availableDevices(registrationRequest->mode).empty()) {
        setStatus("Scanning for security key...");
        return AttemptResult::retry;
    }
    setStatus("Waiting for activation...");
    return answer(instance->registerOnEveryKey(registrationRequest), true);
}

U2FWindowController::AttemptResult U2FWindowController::performAuthentication()
{
    const auto instance = fido();
    auto signRequest = std::dynamic_pointer_cast<FIDOAuthenticationRequest>(request);
    if (!instance || !signRequest) return AttemptResult::failed;
    setTitle("FIDO Authentication Requested");
    const auto found = FIDODevice::findCredentialDevice(*signRequest);
    if (!found) {
        setStatus("Scanning for registered security key...");
        return AttemptResult::retry;
    }
    setStatus("Waiting for activation...");
    const auto response = instance->authenticate(*signRequest, found->second, found->first);
    // A missing device is not final: the loop scans again a second later. After a cancel the
    // response goes on to answer(), which fails it.
    if (response.status == FIDOStatus::noDeviceError && !cancelled_) return AttemptResult::retry;
    return answer(response, false);
}

U2FWindowController::AttemptResult U2FWindowController::answer(const FIDOResponse& response, bool compressed)
{
    // An ok that arrives after the user's cancel is not delivered; it falls through to failed.
    if (!cancelled_ && response.status == FIDOStatus::ok) {
        const auto target = delegate();
        if (!target) return AttemptResult::finished;
        const std::string& json = response.json.value_or("");
        std::vector<std::uint8_t> bytes(json.begin(), json.end());
        // Registration replies are gzipped before base64, sign replies are not; the receiver has
        // to match this.
        if (compressed) {
            auto packed = gzipCompress(bytes);
            // Nothing to send: the attempt fails rather than answer with something else.
            if (!packed) return AttemptResult::failed;
            bytes = std::move(*packed);
        }
        target->challengeAnswered(username, base64Of(bytes), reference.value_or(""));
        return AttemptResult::finished;
    }
    if (cancelled_) return AttemptResult::failed;
    if (response.status == FIDOStatus::validationError) logError("FacetID validation failed for AppID");
    if (response.status == FIDOStatus::trustedFacetDownloadError) logError("Trusted FacetID list could not be downloaded");
    return AttemptResult::failed;
}

void U2FWindowController::handleTimeout()
{
    // Logged before userCancel(), which drops the delegate. The connection so sees the time-out
    // line, then the "Cancelled" line, then the disconnect.
    logError("Authentication timeout");
    userCancel();
}

void U2FWindowController::userCancel()
{
    // Set before the connection is told, so that a key reply arriving meanwhile is no longer
    // handed over as an answer.
    cancelled_ = true;
    if (auto connection = std::dynamic_pointer_cast<VPNGUIConnection>(delegate())) {
        connection->addLogEntry(VPNGUIConnection::LogLevel::error,
                                localizedString("FIDO Authentication Error: Cancelled"));
        connection->disconnect(true, "FIDO Cancel");
    }
    cancel();
}

void U2FWindowController::cancelButtonClicked() { userCancel(); }

void U2FWindowController::cancel()
{
    std::shared_ptr<FIDOAuthentication> instance;
    {
        std::lock_guard lock(lock_);
        // Moved out under the lock but used after it, because cancelling devices calls into the
        // FIDO code and must not hold up the other threads. closed_ is not set back anywhere, so a
        // window that was cancelled cannot run again.
        instance = std::move(fido_);
        delegate_.reset();
        closed_ = true;
        // A loop asleep between passes ends now rather than a second later.
        if (sleeping_) sleeping_->signal();
    }
    if (instance) instance->cancelActiveDevices();
    instance.reset();
    auto self = shared_from_this();
    // The strong reference keeps the controller alive until the main thread has closed the window.
    platform::DispatchQueue::main()->async([self] { self->close(); });
}

void U2FWindowController::showWaitingForOtherWindow()
{
    if (statusTextField) statusTextField->setStringValue(localizedString("Waiting for another FIDO session..."));
    const auto& own = window();
    // Runs at each waiting pass, so the other window is raised only if the user is at this one.
    // Once the other has become key, later passes stop here and do not take the focus again.
    if (!own || !own->isKeyWindow()) return;
    auto other = std::dynamic_pointer_cast<U2FWindowController>(FIDOAuthentication::activeOwner().lock());
    if (!other || other.get() == this || !other->window()) return;
    other->window()->makeKeyAndOrderFront();
    other->window()->orderFront();
}

void U2FWindowController::bringToFront()
{
    if (const auto& w = window()) floatWindowToFront(*w);
}

} // namespace tamberlyn
