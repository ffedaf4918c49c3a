// The window that waits for a smart card: when a connection's system identity is not found, it
// asks the user to insert the token, checks again whenever a token is inserted, and as soon as a
// matching identity is there has the connection send its certificate (once) and closes. Cancel
// disconnects.
//
//   auto window = std::make_shared<TokenWindowController>(connection, "subject:CN=Alice");
//   window->startWatching();   // main thread
//   ...
//   window->stop();            // any thread: ends the watching and closes the window
//
// Threads. Every identity check, the first included, runs on the serial `tokenQueue`, never on
// the main thread, so a search that needs the main thread cannot block it. `finished`, the
// delegate and the watcher are guarded by a lock that no search or answer is called under; a
// check decides to send under it, so that once Cancel or stop() has run no certificate is sent.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/ui/WindowController.hpp"

namespace platform {
class Button;
class DispatchQueue;
class ProgressIndicator;
class TextField;
class TokenWatcher;
}  // namespace platform

namespace tamberlyn {

class VPNGUIConnection;

class TokenWindowController : public platform::WindowController {
 public:
  static constexpr const char* windowResourceName = "TokenWindow";
  static constexpr const char* tokenQueueLabel = "com.corvantis.Tamberlyn.tokenQueue";
  static constexpr const char* cancelMessage = "System Identity Error: Token Cancelled";
  static constexpr const char* cancelReason = "Token Identity Cancel";

  // Main thread. The connection is held weakly; only one that is a SystemIdentityProvider is
  // searched.
  TokenWindowController(const std::shared_ptr<VPNGUIConnection>& delegate, std::string matching);
  ~TokenWindowController() override;

  std::shared_ptr<platform::TextField> titleTextField, messageTextField, statusTextField;
  std::shared_ptr<platform::ProgressIndicator> progressIndicator;
  std::shared_ptr<platform::Button> cancelButton;
  const std::string matching;
  const std::shared_ptr<platform::DispatchQueue> tokenQueue;

  // Main thread: shows the window, starts the watcher and queues the first check.
  void startWatching();
  // Any thread.
  void stop();
  // Main thread.
  void cancelButtonClicked();
  // The watcher's thread: a token was inserted; its identifier is not needed.
  void tokenInserted(const std::string& tokenID);

  bool isFinished() const;
  bool isWatching() const;

 protected:
  void windowDidLoad() override;
  // The watcher whose insertions reach tokenInserted; null watches nothing.
  virtual std::shared_ptr<platform::TokenWatcher> makeTokenWatcher();

 private:
  // On tokenQueue.
  void checkForIdentity();

  mutable std::mutex lock_;
  std::weak_ptr<VPNGUIConnection> delegate_;
  bool finished_ = false;
  std::shared_ptr<platform::TokenWatcher> tokenWatcher_;
};

}  // namespace tamberlyn
