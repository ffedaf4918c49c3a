// The live host: every window on screen is a GTK3 window that shows its view tree drawn with
// cairo, GDK input is translated into our events, and status items go to the desktop's tray
// through StatusNotifierItem (GDBus) when a watcher is present, else into a small
// always-on-top strip. Runs on the main thread, on GLib's default main context (the main
// queue's), so the dispatch layer, modal loops and GTK share one loop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Image.hpp"
#include "platform/ui/WindowHost.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GdkDragContext GdkDragContext;
typedef struct _GtkSelectionData GtkSelectionData;

namespace platform {

class DesktopAppearance;
class StatusNotifierItem;

class GtkWindowHost : public WindowHost, public std::enable_shared_from_this<GtkWindowHost> {
 public:
  // Opens the default display ($DISPLAY); null when there is none.
  static std::shared_ptr<GtkWindowHost> create();
  ~GtkWindowHost() override;

  std::vector<Screen> screens() const override;
  Point pointerLocation() const override;

  void windowDidOrderIn(Window& w) override;
  void windowDidOrderOut(Window& w) override;
  void windowDidChangeFrame(Window& w) override;
  void windowDidChangeAttributes(Window& w) override;
  void windowDidBecomeKey(Window& w) override;
  void windowWillDestroy(Window& w) override;
  void windowNeedsDisplay(Window& w) override;
  // Draws what asked for display, places native views and refreshes the tray icon, once,
  // a frame from now; nothing runs while nothing asks.
  void requestRedraw();
  bool redrawPending() const { return redrawSource_ != 0; }

  std::optional<ModalAnswer> runSavePanel(const ModalRequest& request) override;
  std::optional<OpenPanelAnswer> runOpenPanel(const ModalRequest& request) override;
  void popUpMenu(Menu& menu, Point location) override;
  void cancelMenuTracking(Menu& menu) override;

  void statusItemAdded(StatusItem& item) override;
  void statusItemChanged(StatusItem& item) override;
  void statusItemRemoved(StatusItem& item) override;
  void activate(bool ignoringOtherApps) override;
  void generalPasteboardChanged(Pasteboard& pasteboard) override;
  void generalPasteboardWillBeRead(Pasteboard& pasteboard) override;
  void beginDraggingSession(std::shared_ptr<DraggingSession> session) override;

  // For tests and diagnostics: the X window of a window on screen (0 when it has none), whether
  // it is mapped and has been drawn since it was shown, and how many times it was drawn.
  unsigned long nativeWindowId(const Window& w) const;
  bool isMappedAndDrawn(const Window& w) const;
  int drawCount(const Window& w) const;
  // Whether status items currently go to a tray through StatusNotifierItem.
  bool usesStatusNotifier() const;

  // Screen points (y up) from root-window pixels (y down) and back.
  Point fromRoot(double x, double y) const;
  Point toRoot(Point p) const;

  struct Native;  // internal, per window

  // GTK drag and drop over one of our windows (called from its signal handlers).
  bool dragMotion(Native& n, GdkDragContext* context, int x, int y, unsigned time, bool drop);
  void dragLeave(Native& n, GdkDragContext* context);
  void dragDataReceived(Native& n, GdkDragContext* context, GtkSelectionData* data, unsigned time);
  void dragDataGet(GtkSelectionData* data);
  void dragEnded();

 private:
  GtkWindowHost() = default;
  Native* nativeFor(Window& w, bool create);
  GtkWindow* keyGtkWindow();
  void applyAttributes(Window& w, Native& n);
  void applyFrame(Window& w, Native& n);
  void hide(Native& n);
  void restack();
  void release(Native& n);
  void placeNativeViews(Native& n);
  void placeStrips();
  bool isTrayed(const Window& w) const;
  void statusNotifierAvailabilityChanged();
  void desktopAppearanceChanged(bool dark);
  static int redrawPass(void* self);

  std::map<const Window*, std::unique_ptr<Native>> natives_;
  std::vector<StatusItem*> statusItems_;
  std::unique_ptr<StatusNotifierItem> sni_;
  std::unique_ptr<DesktopAppearance> appearance_;
  unsigned redrawSource_ = 0;  // a pass is due
  bool redrawing_ = false;
  GtkWidget* menuWidget_ = nullptr;
  bool clipboardBusy_ = false;
  struct Drag;
  std::shared_ptr<Drag> drag_;
  std::optional<std::string> lastClipboardText_;
};

}  // namespace platform
