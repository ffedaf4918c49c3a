// Pop-up menus as GTK menus, tracked in a nested loop of the main queue's.
#include "platform/ui/gtk/internal/GtkWindowHostInternal.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "platform/dispatch/RunLoop.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/Window.hpp"

namespace platform {

namespace {

struct MenuTracking {
  Menu* menu;
  bool done = false;
};

// An image drawn as we would draw it, for GTK to show.
GtkWidget* imageWidget(const Image& image) {
  Size s = image.size();
  auto drawn = Image::bitmap(s, 1);
  cairo_t* cr = cairo_create(drawn->representation(1));
  GraphicsContext context(cr, Appearance::system());
  context.translate(0, s.height);
  context.scale(1, -1);
  Color tint = Color::labelColor();
  context.drawImage(image, {{0, 0}, s}, 1.0, CompositingOperation::sourceOver, image.isTemplate() ? &tint : nullptr);
  cairo_destroy(cr);
  return gtk_image_new_from_surface(drawn->representation(1));
}

struct Choice {
  MenuTracking* tracking;
  std::weak_ptr<MenuItem> item;
};

GtkWidget* buildGtkMenu(Menu& menu, MenuTracking& tracking) {
  GtkWidget* gm = gtk_menu_new();
  for (auto& item : menu.items()) {
    if (item->isHidden()) continue;
    GtkWidget* gi;
    if (item->isSeparatorItem()) {
      gi = gtk_separator_menu_item_new();
      gtk_widget_show(gi);
      gtk_menu_shell_append(GTK_MENU_SHELL(gm), gi);
      continue;
    }
    gi = gtk_menu_item_new();
    if (item->view()) {
      // A custom view shows as we draw it.
      auto drawn = HeadlessHost::renderView(*item->view(), 1, Color::clearColor());
      gtk_container_add(GTK_CONTAINER(gi), gtk_image_new_from_surface(drawn->representation(1)));
    } else {
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      if (item->image()) gtk_box_pack_start(GTK_BOX(box), imageWidget(*item->image()), FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), gtk_label_new(item->title().c_str()), FALSE, FALSE, 0);
      gtk_container_add(GTK_CONTAINER(gi), box);
    }
    gtk_widget_set_sensitive(gi, item->isEnabled() && (item->hasAction() || item->hasSubmenu()));
    if (item->hasSubmenu()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(gi), buildGtkMenu(*item->submenu(), tracking));
    } else {
      g_signal_connect_data(
          gi, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* c = static_cast<Choice*>(data);
            if (auto it = c->item.lock()) c->tracking->menu->chooseItem(*it);
          }),
          new Choice{&tracking, item}, +[](gpointer data, GClosure*) { delete static_cast<Choice*>(data); },
          GConnectFlags(0));
    }
    gtk_widget_show_all(gi);
    gtk_menu_shell_append(GTK_MENU_SHELL(gm), gi);
  }
  return gm;
}

}  // namespace

void GtkWindowHost::popUpMenu(Menu& menu, Point location) {
  // A menu needs one of our windows to pop up over; the key window, else any on screen.
  Native* parent = nullptr;
  if (Window* key = Application::shared().keyWindow()) parent = nativeFor(*key, false);
  for (auto* w : Application::shared().orderedWindows())
    if (!parent) parent = nativeFor(*w, false);
  if (!parent || !gtk_widget_get_window(parent->window)) return;
  MenuTracking tracking{&menu};
  GtkWidget* gm = buildGtkMenu(menu, tracking);
  menuWidget_ = gm;
  g_signal_connect(gm, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                     static_cast<MenuTracking*>(data)->done = true;
                   }),
                   &tracking);
  gtk_menu_attach_to_widget(GTK_MENU(gm), parent->window, nullptr);
  Point inRoot = toRoot(location);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(parent->window), &ox, &oy);
  GdkRectangle rect{int(inRoot.x) - ox, int(inRoot.y) - oy, 1, 1};
  // Past the screen's right edge the menu slides left and stays under the point, as menus do
  // here, instead of flipping to end at it.
  g_object_set(gm, "anchor-hints", GdkAnchorHints(GDK_ANCHOR_FLIP_Y | GDK_ANCHOR_SLIDE | GDK_ANCHOR_RESIZE), nullptr);
  gtk_menu_popup_at_rect(GTK_MENU(gm), gtk_widget_get_window(parent->window), &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  RunLoop::main().runUntil([&] { return tracking.done; });
  // The activate signal comes after deactivate; let it arrive before the menu goes.
  while (RunLoop::main().runOnce()) {
  }
  menuWidget_ = nullptr;
  gtk_widget_destroy(gm);
}

void GtkWindowHost::cancelMenuTracking(Menu&) {
  if (menuWidget_) gtk_menu_shell_cancel(GTK_MENU_SHELL(menuWidget_));
}

}  // namespace platform
