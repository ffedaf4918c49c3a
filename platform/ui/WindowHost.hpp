// What shows our windows: the headless host in tests, the GTK host on a desktop. The
// Application tells it about every change; the host feeds events back through the Application.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Geometry.hpp"
#include "platform/ui/Screen.hpp"

namespace platform {

class Image;
class Menu;
class Pasteboard;
struct DraggingSession;
class StatusItem;
class View;
class Window;

// A modal session the application is about to run, as the host and its scripts see it.
struct ModalRequest {
  enum class Kind { alert, savePanel, trustPanel, window, sheet, openPanel };
  Kind kind = Kind::window;
  Window* window = nullptr;
  std::string title;        // alert message text, panel message, window title
  std::string message;      // informative text
  std::vector<std::string> buttons;
  std::string suppressionText;  // empty when the alert shows no suppression checkbox
  std::shared_ptr<Image> icon;
  // Save panels.
  std::string nameFieldLabel;
  std::string nameFieldStringValue;
  std::optional<std::filesystem::path> directory;
  std::vector<std::string> allowedFileExtensions;
  // Open panels: what may be chosen.
  bool canChooseFiles = true;
  bool canChooseDirectories = false;
  bool allowsMultipleSelection = false;
  // Trust panels: one line per certificate.
  std::vector<std::string> certificates;
};

// How a script ends a modal session: once `when` holds (checked while the nested loop runs;
// absent means at once), with `response` and, for alerts, the suppression checkbox's state,
// for save panels the chosen file.
struct ModalAnswer {
  long response = 0;
  bool suppressionOn = false;
  std::optional<std::filesystem::path> url;
  std::function<bool()> when;
};

// How an open panel ended: ModalResponse::ok with the chosen files and folders, or cancel.
struct OpenPanelAnswer {
  long response = 0;
  std::vector<std::filesystem::path> urls;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  virtual std::vector<Screen> screens() const = 0;
  virtual Point pointerLocation() const = 0;

  // Window changes; the Application has already updated its own records.
  virtual void windowDidOrderIn(Window&) {}
  virtual void windowDidOrderOut(Window&) {}
  virtual void windowDidChangeFrame(Window&) {}
  virtual void windowDidChangeAttributes(Window&) {}
  virtual void windowDidBecomeKey(Window&) {}
  virtual void windowWillDestroy(Window&) {}
  virtual void windowNeedsDisplay(Window&) {}

  // A scripted answer for a modal session, or none to let the user answer in the window.
  virtual std::optional<ModalAnswer> answerModal(const ModalRequest&) { return std::nullopt; }
  // Save panels the host shows in its own dialog; none lets the panel's own window run.
  virtual std::optional<ModalAnswer> runSavePanel(const ModalRequest&) { return std::nullopt; }
  // Open panels, shown in the host's own dialog; none is a Cancel.
  virtual std::optional<OpenPanelAnswer> runOpenPanel(const ModalRequest&) { return std::nullopt; }
  // A sheet is going up (the request's window is the sheet): a scripted answer ends it with
  // that response once `when` holds; none leaves it to the code or the user.
  virtual std::optional<ModalAnswer> answerSheet(const ModalRequest&) { return std::nullopt; }

  // A system-style menu popped up at `location` (screen coordinates); returns when tracking
  // ends. The host calls the chosen item's action.
  virtual void popUpMenu(Menu&, Point) {}
  virtual void cancelMenuTracking(Menu&) {}

  // The status item came, changed its look, or went.
  virtual void statusItemAdded(StatusItem&) {}
  virtual void statusItemChanged(StatusItem&) {}
  virtual void statusItemRemoved(StatusItem&) {}

  virtual void activate(bool /*ignoringOtherApps*/) {}

  // The general pasteboard: we wrote to it (the live host offers it on the clipboard), or it is
  // about to be read (the live host brings in another program's clipboard content).
  virtual void generalPasteboardChanged(Pasteboard&) {}
  virtual void generalPasteboardWillBeRead(Pasteboard&) {}
  // A view began a drag during a mouse drag; the host runs it to its drop.
  virtual void beginDraggingSession(std::shared_ptr<DraggingSession>) {}
  // Whether rows and buttons may carry system-symbol icons (both of our hosts draw them).
  virtual bool showsSymbolIcons() const { return true; }
};

}  // namespace platform
