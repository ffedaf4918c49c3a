/*
 * Waits for a system identity that meets a requirement and hands it to the connection.
 * startWatching shows the window, installs a watcher and queues a first check; an insertion runs
 * another check on the same queue. The check that finds an identity sets finished_ under lock_,
 * sends the certificate and calls stop(), which drops the watcher and the delegate and closes the
 * window on the main queue. Cancel sets the same flag before it disconnects, so no later check can
 * send.
 */
#include "Tamberlyn/Windows/TokenWindowController.hpp"

#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/Windows/PromptControls.hpp"
#include "Tamberlyn/OpenVPN/SystemIdentityProvider.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/security/TokenWatcher.hpp"
#include "platform/ui/ProgressIndicator.hpp"

namespace tamberlyn {

using platform::localizedString;

namespace {

std::shared_ptr<platform::Window> buildTokenWindow(platform::WindowController& owner) {
  auto& c = dynamic_cast<TokenWindowController&>(owner);
  auto window = prompt::window(440, 170);
  c.titleTextField = prompt::label(localizedString("Insert Your Smart Card"), {20, 130, 400, 20});
  c.titleTextField->setFont(platform::Font::boldSystemFont(13));
  c.messageTextField = prompt::wrappingLabel({20, 86, 400, 40});
  c.messageTextField->setStringValue(localizedString(
      "The identity this connection authenticates with is on a smart card or token. Insert it to continue."));
  c.progressIndicator = std::make_shared<platform::ProgressIndicator>(platform::Rect(20, 64, 400, 16));
  c.progressIndicator->setIndeterminate(true);
  c.statusTextField = prompt::label(localizedString("Waiting for the token..."), {20, 40, 290, 18});
  // The handler refers to the controller without owning it. A shared pointer here would make a
  // cycle, as the controller owns the button.
  c.cancelButton = prompt::cancelButton([&c] { c.cancelButtonClicked(); });
  for (const std::shared_ptr<platform::View>& v : std::initializer_list<std::shared_ptr<platform::View>>{
           c.titleTextField, c.messageTextField, c.progressIndicator, c.statusTextField, c.cancelButton})
    window->contentView()->addSubview(v);
  layoutButtonsFromRight(window.get(), {c.cancelButton});
  return window;
}

}  // namespace

// The comma expression registers buildTokenWindow under the resource name before the base class
// receives that name. A null connection is accepted: the title falls back to the unnamed form, and
// a check then ends without a search.
TokenWindowController::TokenWindowController(const std::shared_ptr<VPNGUIConnection>& delegate, std::string requirement)
    : WindowController((prompt::registerResource(windowResourceName, buildTokenWindow), windowResourceName)),
      matching(std::move(requirement)),
      tokenQueue(platform::DispatchQueue::create(tokenQueueLabel)),
      delegate_(delegate) {
  const auto& w = window();
  if (w) {
    w->setTitle(delegate ? promptWindowTitle(*delegate)
                         : "Tamberlyn - " + localizedString("Unnamed Connection"));
  }
  if (progressIndicator) progressIndicator->startAnimation();
}

TokenWindowController::~TokenWindowController() = default;

void TokenWindowController::windowDidLoad() { presentPromptWindow(*window()); }

std::shared_ptr<platform::TokenWatcher> TokenWindowController::makeTokenWatcher() {
  return std::make_shared<platform::TokenWatcher>();
}

void TokenWindowController::startWatching() {
  showWindow();
  auto watcher = makeTokenWatcher();
  {
    std::lock_guard lock(lock_);
    // stop() leaves delegate_ expired, so a start after it installs no watcher either. The check
    // queued below then returns by itself.
    if (finished_ || delegate_.expired())
      watcher.reset();
    else
      tokenWatcher_ = watcher;
  }
  // The controller owns the watcher and the watcher its handler, so a strong pointer in the
  // handler would keep all three alive. shared_from_this needs a controller already held by a
  // shared_ptr.
  auto weak = std::weak_ptr<TokenWindowController>(
      std::static_pointer_cast<TokenWindowController>(shared_from_this()));
  // The watcher takes the tokens present now as known before the first check looks, so a token
  // inserted in between is seen by one or the other.
  if (watcher) {
    watcher->setInsertionHandler([weak](const std::string& tokenID) {
      if (auto self = weak.lock()) self->tokenInserted(tokenID);
    });
  }
  tokenQueue->async([weak] {
    if (auto self = weak.lock()) self->checkForIdentity();
  });
}

void TokenWindowController::tokenInserted(const std::string&) {
  // Holds the watcher's thread until the check is over. Calling this from tokenQueue itself would
  // deadlock, because the queue is serial.
  tokenQueue->sync([this] { checkForIdentity(); });
}

void TokenWindowController::checkForIdentity() {
  std::shared_ptr<VPNGUIConnection> connection;
  {
    std::lock_guard lock(lock_);
    if (finished_) return;
    connection = delegate_.lock();
  }
  auto* provider = dynamic_cast<SystemIdentityProvider*>(connection.get());
  // A connection that is gone ends here as well, since a dynamic_cast of a null pointer gives
  // null. The local connection pointer keeps provider valid through the search and the sending,
  // even if delegate_ is reset meanwhile.
  if (!provider) return;
  auto identities = provider->findSystemIdentity(matching);
  if (!identities || identities->empty()) return;
  {
    // Cancel or stop() may have come while the search ran.
    std::lock_guard lock(lock_);
    if (finished_ || delegate_.expired()) return;
    // Set before the sending, so a check waiting behind this one returns at its first test.
    finished_ = true;
  }
  provider->sendCertificate(identities->front());
  stop();
}

// Leaves finished_ as it is: the reset delegate_ is what makes later checks return. A second call
// finds no watcher to release and only queues another close.
void TokenWindowController::stop() {
  std::shared_ptr<platform::TokenWatcher> watcher;
  {
    std::lock_guard lock(lock_);
    watcher = std::move(tokenWatcher_);
    delegate_.reset();
  }
  // Releasing the watcher waits for a running insertion handler, which may itself wait for
  // tokenQueue or be the caller: let it go elsewhere.
  if (watcher) platform::DispatchQueue::global()->async([watcher = std::move(watcher)]() mutable { watcher.reset(); });
  // The strong pointer keeps the controller alive until the main queue has closed its window.
  auto self = shared_from_this();
  platform::DispatchQueue::main()->async([self] { self->close(); });
}

void TokenWindowController::cancelButtonClicked() {
  std::shared_ptr<VPNGUIConnection> connection;
  {
    std::lock_guard lock(lock_);
    // Set before the disconnect, so a search still running meets it at the second test and sends
    // nothing. The connection is taken here because stop() resets delegate_.
    finished_ = true;
    connection = delegate_.lock();
  }
  if (connection) {
    connection->addLogEntry(VPNGUIConnection::LogLevel::error, localizedString(cancelMessage));
    connection->disconnect(true, cancelReason);
  }
  stop();
}

bool TokenWindowController::isFinished() const {
  std::lock_guard lock(lock_);
  return finished_;
}

bool TokenWindowController::isWatching() const {
  std::lock_guard lock(lock_);
  return static_cast<bool>(tokenWatcher_);
}

}  // namespace tamberlyn
