// The window that offers a crash report from an earlier run: the user may add comments and a
// contact address, look at the report on a sheet, and send it to the maker or cancel. Run
// modally; it closes when the sending ends, whatever its outcome, or when the user cancels.
// A bundle that names no endpoint sends nothing: Send says so and offers to save the report
// to a file instead, and the window stays until it is saved or cancelled.
//
//   auto controller = std::make_shared<tamberlyn::CrashReportWindowController>();
//   controller->runModal(reportText);   // returns once the window has closed
//
// Main thread, except finish(), which the request's completion runs on the session's queue.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/URL.hpp"
#include "platform/ui/WindowController.hpp"

namespace platform {
class Button;
class ProgressIndicator;
class TextField;
class TextView;
class URLSessionDataTask;
}  // namespace platform

namespace tamberlyn {

class CrashReportWindowController : public platform::WindowController {
 public:
  static constexpr const char* windowResourceName = "CrashReportWindow";
  static constexpr const char* windowTitle = "Tamberlyn Crash Report";
  static constexpr const char* sheetTitle = "Crash Report Text";
  // The bundle information entry that names the endpoint's host ("crash.example.com") or its
  // origin ("https://crash.example.com:8443"; plain http only on the loopback); without it
  // nothing is ever sent.
  static constexpr const char* endpointHostKey = "TamberlynCrashReportHost";
  static constexpr const char* endpointPath = "/tools/crashreport/";
  static constexpr const char* notSentTitle = "The Crash Report Was Not Sent";
  static constexpr const char* notSavedTitle = "The Crash Report Could Not Be Saved";
  static constexpr const char* savedFileName = "Tamberlyn Crash Report.txt";

  CrashReportWindowController();
  ~CrashReportWindowController() override;

  std::optional<std::string> crashReport;
  std::shared_ptr<platform::URLSessionDataTask> urlTask;
  std::shared_ptr<platform::TextField> commentsTextField;
  std::shared_ptr<platform::TextField> emailTextField;
  std::shared_ptr<platform::Window> viewReportSheet;
  std::shared_ptr<platform::TextView> reportTextField;
  std::shared_ptr<platform::Button> viewReportButton;
  std::shared_ptr<platform::Button> cancelButton;
  std::shared_ptr<platform::Button> sendReportButton;
  std::shared_ptr<platform::ProgressIndicator> progressSpinner;

  // Where Send posts: the bundle's endpoint when the controller is made; without one Send
  // offers to save the report.
  std::optional<platform::URL> endpoint;
  // Where the report was saved, once it was.
  std::optional<std::filesystem::path> savedTo;
  // Seconds the request may go without any byte moving.
  double timeoutInterval = 10;

  // The endpoint the main bundle names, if any.
  static std::optional<platform::URL> bundledEndpoint();
  // What is sent: the contact address, the comments ("None listed" for either left empty) and
  // the report.
  static std::string submittedText(const std::string& email, const std::string& comments, const std::string& report);
  // The request body: product, platform and the text as URL-safe Base64.
  static std::string formBody(const std::string& submittedText);

  // Stores the report and runs the window as the application's modal window.
  void runModal(const std::optional<std::string>& report);
  // Cancels the request in flight and closes the window; only the first call does anything,
  // so that the completion after Cancel or a time-out changes nothing.
  void finish();
  void sendReport();
  // Tells the user the report cannot be sent and offers to save the submitted text; the window
  // closes once it is saved.
  void offerToSave(const std::string& submittedText);
  void showReportSheet();

  // Actions.
  void sendButtonClicked() { sendReport(); }
  void cancelButtonClicked() { finish(); }
  void viewReportButtonClicked() { showReportSheet(); }
  // The sheet's close button.
  void closeButtonClicked();

 protected:
  void windowDidLoad() override;

 private:
  std::atomic<bool> finished_{false};
  // urlTask is set on the main thread and cancelled from the completion's queue.
  std::mutex taskMutex_;
};

}  // namespace tamberlyn
