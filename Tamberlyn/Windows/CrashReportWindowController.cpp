#include "Tamberlyn/Windows/CrashReportWindowController.hpp"

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "Tamberlyn/Windows/PromptControls.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "Tamberlyn/Windows/DetailsWindowController.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/foundation/UTF8.hpp"
#include "platform/http/ClearTextRule.hpp"
#include "platform/http/URLSession.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/ProgressIndicator.hpp"
#include "platform/ui/SavePanel.hpp"
#include "platform/ui/ScrollView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TextView.hpp"

namespace tamberlyn {

namespace {

using platform::localizedString;

std::shared_ptr<platform::Button> button(const std::string& title, platform::Rect frame, std::function<void()> action) {
  auto b = platform::Button::buttonWithTitle(localizedString(title),
                                             [action = std::move(action)](platform::Control&) { action(); });
  b->setFrame(frame);
  return b;
}

std::shared_ptr<platform::Window> buildCrashReportWindow(platform::WindowController& owner) {
  auto& c = dynamic_cast<CrashReportWindowController&>(owner);
  auto window = prompt::window(480, 290);
  window->setTitle(localizedString(CrashReportWindowController::windowTitle));
  auto message = prompt::wrappingLabel({20, 206, 440, 64});
  message->setStringValue(
      localizedString("Tamberlyn quit unexpectedly the last time it was used. Sending the crash report helps us find "
                      "and fix the problem. Nothing is sent unless you click Send."));
  auto commentsLabel = prompt::label(localizedString("Comments:"), {20, 180, 440, 18});
  c.commentsTextField = prompt::textField({20, 116, 440, 60});
  auto emailLabel = prompt::label(localizedString("Email address (optional):"), {20, 90, 440, 18});
  c.emailTextField = prompt::textField({20, 64, 440, 22});
  c.viewReportButton = button("View Report…", {20, 13, 120, 28}, [&c] { c.viewReportButtonClicked(); });
  c.progressSpinner = std::make_shared<platform::ProgressIndicator>(platform::Rect(150, 19, 16, 16));
  c.progressSpinner->setStyle(platform::ProgressIndicatorStyle::spinning);
  c.progressSpinner->setDisplayedWhenStopped(false);
  c.cancelButton = prompt::cancelButton([&c] { c.cancelButtonClicked(); });
  c.sendReportButton = button("Send", {0, 13, 100, 28}, [&c] { c.sendButtonClicked(); });
  c.sendReportButton->setKeyEquivalent(platform::kReturnKeyEquivalent);
  for (const std::shared_ptr<platform::View>& v : std::initializer_list<std::shared_ptr<platform::View>>{
           message, commentsLabel, c.commentsTextField, emailLabel, c.emailTextField, c.viewReportButton,
           c.progressSpinner, c.cancelButton, c.sendReportButton})
    window->contentView()->addSubview(v);
  layoutButtonsFromRight(window.get(), {c.sendReportButton, c.cancelButton});

  c.viewReportSheet = prompt::window(560, 380);
  c.viewReportSheet->setTitle(localizedString(CrashReportWindowController::sheetTitle));
  auto scroll = std::make_shared<platform::ScrollView>(platform::Rect(20, 54, 520, 306));
  c.reportTextField = std::make_shared<platform::TextView>(platform::Rect(0, 0, 520, 306));
  c.reportTextField->setEditable(false);
  scroll->setDocumentView(c.reportTextField);
  auto close = button("Close", {440, 13, 100, 28}, [&c] { c.closeButtonClicked(); });
  close->setKeyEquivalent(platform::kEscapeKeyEquivalent);
  c.viewReportSheet->contentView()->addSubview(scroll);
  c.viewReportSheet->contentView()->addSubview(close);
  return window;
}

}  // namespace

CrashReportWindowController::CrashReportWindowController()
    : WindowController((prompt::registerResource(windowResourceName, buildCrashReportWindow), windowResourceName)),
      endpoint(bundledEndpoint()) {}

CrashReportWindowController::~CrashReportWindowController() = default;

void CrashReportWindowController::windowDidLoad() { floatWindowToFront(*window()); }

std::optional<platform::URL> CrashReportWindowController::bundledEndpoint() {
  const auto* entry = platform::Bundle::main().objectForInfoDictionaryKey(endpointHostKey);
  const auto* named = entry ? entry->asString() : nullptr;
  if (!named || named->empty()) return std::nullopt;
  const std::string origin = named->find("://") == std::string::npos ? "https://" + *named : *named;
  auto url = platform::URL::parse(origin + endpointPath);
  // The report and the user's address never cross the network in the clear.
  if (!url || !platform::allowedWebAddress(*url)) return std::nullopt;
  return url;
}

std::string CrashReportWindowController::submittedText(const std::string& email, const std::string& comments,
                                                       const std::string& report) {
  return "Contact Email: " + (email.empty() ? std::string("None listed") : email) +
         "\n Crash Comments: " + (comments.empty() ? std::string("None listed") : comments) + "\n\n---\n\n" + report;
}

std::string CrashReportWindowController::formBody(const std::string& submittedText) {
  const corvantis::Data bytes(submittedText.begin(), submittedText.end());
  return "product=tamberlyn&platform=mac&report=" + corvantis::base64URLSafeEncodedString(bytes);
}

void CrashReportWindowController::runModal(const std::optional<std::string>& report) {
  crashReport = report;
  if (const auto& w = window()) platform::Application::shared().runModalForWindow(*w);
}

void CrashReportWindowController::sendReport() {
  const std::string comments = commentsTextField ? commentsTextField->stringValue() : "";
  const std::string email = emailTextField ? emailTextField->stringValue() : "";
  if (!crashReport) {
    finish();
    return;
  }
  const std::string text = submittedText(email, comments, *crashReport);
  if (!platform::isValidUTF8(text)) {
    finish();
    return;
  }
  if (!endpoint) {
    offerToSave(text);
    return;
  }
  const std::string body = formBody(text);
  platform::URLRequest request(*endpoint, platform::URLRequest::CachePolicy::reloadIgnoringLocalAndRemoteCacheData,
                               timeoutInterval);
  request.httpMethod = "POST";
  request.httpBody = std::vector<std::uint8_t>(body.begin(), body.end());
  // Held weakly: a completion that arrives after the window has gone has nothing to finish.
  std::weak_ptr<CrashReportWindowController> weak =
      std::static_pointer_cast<CrashReportWindowController>(shared_from_this());
  auto task = platform::URLSession::shared()->dataTask(std::move(request), [weak](auto, auto, auto) {
    if (auto controller = weak.lock()) controller->finish();
  });
  {
    std::lock_guard lock(taskMutex_);
    urlTask = task;
  }
  if (viewReportButton) viewReportButton->setEnabled(false);
  if (sendReportButton) sendReportButton->setEnabled(false);
  if (progressSpinner) progressSpinner->startAnimation();
  task->resume();
}

void CrashReportWindowController::finish() {
  if (finished_.exchange(true)) return;
  std::shared_ptr<platform::URLSessionDataTask> task;
  {
    std::lock_guard lock(taskMutex_);
    task = urlTask;
  }
  if (task) task->cancel();
  auto keep = std::static_pointer_cast<CrashReportWindowController>(shared_from_this());
  platform::DispatchQueue::main()->async([keep] {
    if (keep->viewReportButton) keep->viewReportButton->setEnabled(true);
    if (keep->sendReportButton) keep->sendReportButton->setEnabled(true);
    if (keep->progressSpinner) keep->progressSpinner->stopAnimation();
    const auto& w = keep->window();
    if (w && keep->viewReportSheet && keep->viewReportSheet->sheetParent() == w.get()) keep->closeButtonClicked();
    auto& application = platform::Application::shared();
    const bool modal = w && application.modalWindow() == w.get();
    keep->close();
    if (modal) application.stopModal();
  });
}

void CrashReportWindowController::offerToSave(const std::string& text) {
  const auto [answer, unused] = TamberlynUI::showAlert(
      localizedString(notSentTitle),
      localizedString("This copy of Tamberlyn has no address to send crash reports to, so the report was not sent. "
                      "You can save it to a file and pass it on yourself."),
      localizedString("Save Report…"), localizedString("Cancel"));
  if (answer != TamberlynUI::AlertResponse::firstButton) return;
  auto panel = platform::SavePanel::savePanel();
  panel->setAllowedFileExtensions({"txt"});
  panel->setNameFieldLabel(localizedString("Save As:"));
  panel->setDirectoryURL(DetailsWindowController::desktopFolder());
  panel->setNameFieldStringValue(savedFileName);
  if (panel->runModal() != platform::ModalResponse::ok || !panel->url()) return;
  const std::filesystem::path url = *panel->url();
  std::string error;
  // The contact address is in it: the user's own file.
  if (!platform::writeFileAtomically(url, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                     0600, &error)) {
    TamberlynUI::showAlert(localizedString(notSavedTitle),
                           platform::format(localizedString("The report could not be written to \"%@\": %@"),
                                            url.string(), error),
                           localizedString("OK"));
    return;
  }
  savedTo = url;
  finish();
}

void CrashReportWindowController::showReportSheet() {
  const auto& w = window();
  if (!w || !viewReportSheet) return;
  if (reportTextField) reportTextField->setString(crashReport.value_or(""));
  w->beginSheet(*viewReportSheet);
}

void CrashReportWindowController::closeButtonClicked() {
  const auto& w = window();
  if (!w || !viewReportSheet) return;
  viewReportSheet->close();
  w->endSheet(*viewReportSheet);
}

}  // namespace tamberlyn
