/*
 * Carries text both ways between the general pasteboard and GTK's clipboard: a change here is
 * pushed out at once, while the desktop's text is fetched when the pasteboard is about to be read.
 * Both paths share clipboardBusy_, which keeps one from starting inside the other, and
 * lastClipboardText_, which keeps text already exchanged from being taken in again.
 */
#include "platform/ui/gtk/internal/GtkWindowHostInternal.hpp"

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/ui/Pasteboard.hpp"

namespace platform {

// The general pasteboard and the desktop's clipboard (text only).
void GtkWindowHost::generalPasteboardChanged(Pasteboard& pasteboard) {
  if (clipboardBusy_) return;
  clipboardBusy_ = true;
  auto text = pasteboard.stringForType(PasteboardType::string);
  clipboardBusy_ = false;
  if (!text) return;
  lastClipboardText_ = *text;
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->c_str(), static_cast<int>(text->size()));
}

void GtkWindowHost::generalPasteboardWillBeRead(Pasteboard& pasteboard) {
  if (clipboardBusy_) return;
  clipboardBusy_ = true;
  // The wait runs the main loop until the clipboard's owner answers, so other handlers can run in
  // the middle of this call.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  clipboardBusy_ = false;
  if (!text) return;
  std::string s = text;
  g_free(text);
  if (lastClipboardText_ && *lastClipboardText_ == s) return;  // still what we put there
  lastClipboardText_ = s;
  pasteboard.takeForeignContent({PasteboardType::string}, {std::vector<std::uint8_t>(s.begin(), s.end())});
}

}  // namespace platform
