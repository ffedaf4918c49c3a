// The security-key window: it tells the user what to do, runs the server's FIDO registration or
// sign on the attached keys in the background, looks again every second while no suitable key
// is attached, waits while another window holds the keys, gives up after 120 seconds, and
// hands the answer to the connection's challengeAnswered.
//
//   auto window = std::make_shared<U2FWindowController>();      // main thread
//   window->setDelegate(connection); window->request = request; ...
//   window->showAndStart();                                      // returns at once
//   window->cancel();                                            // any thread: no line, no disconnect
//
// Threads. The opener, the Cancel button and every text update are on the main thread; the
// attempts on one thread of the global queue; the time-out on the global queue. The delegate,
// the keys' instance and the cancel flags are shared by them under a lock that no libfido2
// call, sleep or main-thread hand-off is made under.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Tamberlyn/OpenVPN/OpenVPNPrompts.hpp"
#include "Tamberlyn/WebAuth/FIDO/FIDOAuthentication.hpp"
#include "platform/ui/WindowController.hpp"

namespace platform {
class Button;
class DispatchSemaphore;
class ProgressIndicator;
class TextField;
} // namespace platform

namespace tamberlyn {

class U2FWindowController : public platform::WindowController, public FIDOAuthenticationOwner {
public:
    enum class AttemptResult : int { finished = 0, retry = 1, failed = 2 };

    static constexpr const char* windowResourceName = "U2FWindow";
    static constexpr int timeoutSeconds = 120;

    U2FWindowController();
    ~U2FWindowController() override;

    std::shared_ptr<platform::TextField> titleTextField, messageTextField, statusTextField;
    std::shared_ptr<platform::ProgressIndicator> progressIndicator;
    std::shared_ptr<platform::Button> cancelButton;

    // Set by the opener before showAndStart.
    std::optional<std::string> reference;
    std::optional<std::string> username;
    std::optional<std::string> origin;
    std::shared_ptr<FIDORequest> request;
    bool registration = false;

    void setDelegate(const std::shared_ptr<ChallengeRequestDelegate>& delegate);
    std::shared_ptr<ChallengeRequestDelegate> delegate() const;
    bool isCancelled() const;
    std::shared_ptr<FIDOAuthentication> fido() const;

    // Main thread.
    virtual void showAndStart();
    // The attempts' thread.
    virtual AttemptResult performRegistration();
    virtual AttemptResult performAuthentication();
    virtual void run(int timeout);
    // Any thread: the user's cancel and the time-out's (a line, a disconnect), and the quiet one.
    virtual void userCancel();
    virtual void cancel();
    void cancelButtonClicked();

    // Main thread.
    virtual void showWaitingForOtherWindow();
    virtual void bringToFront();
    // The global queue.
    void handleTimeout();

protected:
    void windowDidLoad() override;
    // Blocks for a second of the dispatch clock, or until cancel().
    virtual void sleepOneSecond();
    // From the attempts' thread, shown before the attempt goes on.
    virtual void setStatus(const char* text);
    virtual void setTitle(const char* text);

private:
    void logError(const char* text);
    // Steps 6 and 7 of both attempts.
    AttemptResult answer(const FIDOResponse& response, bool compressed);

    mutable std::mutex lock_;
    std::weak_ptr<ChallengeRequestDelegate> delegate_;
    std::shared_ptr<FIDOAuthentication> fido_;
    std::atomic<bool> cancelled_{false};
    // cancel() has run: the loop ends at its next check.
    std::atomic<bool> closed_{false};
    std::shared_ptr<platform::DispatchSemaphore> sleeping_;
};

// The window as the connection keeps it; closing it is cancel().
std::shared_ptr<SecurityKeyPrompt> makeSecurityKeyPrompt();

} // namespace tamberlyn
