// A view whose content is a native widget of the live host (WebKitGTK's web view, say). The
// GTK host keeps the widget at the view's frame inside the window and shows it only while the
// view and its window are visible; widgets draw and take input themselves. Without a widget
// (the headless host) the view is a placeholder that only records where the widget would be.
#pragma once

#include <memory>

#include "platform/ui/View.hpp"

namespace platform {

class NativeView : public View {
 public:
  // `widget` is a GtkWidget* held by the pointer (made, say, with g_object_ref_sink and
  // g_object_unref as its deleter); null makes a placeholder.
  explicit NativeView(Rect frame = {}, std::shared_ptr<void> widget = nullptr)
      : View(frame), widget_(std::move(widget)) {}
  std::string className() const override { return "NativeView"; }

  void* nativeWidget() const { return widget_.get(); }
  void setNativeWidget(std::shared_ptr<void> widget) { widget_ = std::move(widget), setNeedsDisplay(); }
  // Where the widget goes: the frame in window coordinates (y up), and whether it shows (in a
  // window, neither it nor an ancestor hidden).
  Rect frameInWindow() const;
  bool showsNatively() const;

  std::string dumpAttributes() const override;

 private:
  std::shared_ptr<void> widget_;
};

// The native views of a tree with a widget, in drawing order.
std::vector<NativeView*> nativeViewsIn(View& root);

}  // namespace platform
