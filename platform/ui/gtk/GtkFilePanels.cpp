// Save and open panels as GTK file choosers.
#include "platform/ui/gtk/internal/GtkWindowHostInternal.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include "platform/dispatch/RunLoop.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Window.hpp"

namespace platform {

namespace {

// Runs a file chooser in our own nested loop, so the main queue keeps draining while it is up;
// true when the user accepted.
bool runChooser(GtkWidget* dialog, const ModalRequest& request) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (request.directory) gtk_file_chooser_set_current_folder(chooser, request.directory->c_str());
  // One filter holds all the patterns, so "png" and "jpg" show files matching either; an empty
  // list adds no filter.
  if (!request.allowedFileExtensions.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    for (auto& ext : request.allowedFileExtensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // GTK_RESPONSE_NONE stands for no answer yet. Closing the dialog's window gives a response too,
  // which ends the loop and counts as not accepted.
  int response = GTK_RESPONSE_NONE;
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int r, gpointer data) { *static_cast<int*>(data) = r; }),
                   &response);
  // gtk_dialog_run would do this itself; with our own loop it has to be asked for, or the
  // program's other windows would keep taking input.
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show(dialog);
  RunLoop::main().runUntil([&] { return response != GTK_RESPONSE_NONE; });
  return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace

GtkWindow* GtkWindowHost::keyGtkWindow() {
  Window* key = Application::shared().keyWindow();
  Native* parent = key ? nativeFor(*key, false) : nullptr;
  return parent ? GTK_WINDOW(parent->window) : nullptr;
}

// Returns an answer on every path, cancel included, so the panel's own window does not run as
// well.
std::optional<ModalAnswer> GtkWindowHost::runSavePanel(const ModalRequest& request) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.empty() ? "Save" : request.title.c_str(),
                                                  keyGtkWindow(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK asks about an existing file before it sends the accept response, so an accepted name is
  // already confirmed.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!request.nameFieldStringValue.empty()) gtk_file_chooser_set_current_name(chooser, request.nameFieldStringValue.c_str());
  ModalAnswer answer;
  answer.response = ModalResponse::cancel;
  if (runChooser(dialog, request)) {
    // The name is null when the choice has no local path; the answer then stays cancel.
    if (char* file = gtk_file_chooser_get_filename(chooser)) {
      answer.url = std::filesystem::path(file);
      answer.response = ModalResponse::ok;
      g_free(file);
    }
  }
  gtk_widget_destroy(dialog);
  return answer;
}

std::optional<OpenPanelAnswer> GtkWindowHost::runOpenPanel(const ModalRequest& request) {
  // GTK's chooser picks files or folders; a panel for both shows files and takes a folder too.
  GtkFileChooserAction action = request.canChooseFiles || !request.canChooseDirectories
                                    ? GTK_FILE_CHOOSER_ACTION_OPEN
                                    : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  std::string accept = request.buttons.empty() ? "_Open" : request.buttons.front();
  GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.empty() ? "Open" : request.title.c_str(),
                                                  keyGtkWindow(), action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.allowsMultipleSelection);
  OpenPanelAnswer answer;
  answer.response = ModalResponse::cancel;
  if (runChooser(dialog, request)) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
      std::filesystem::path path(static_cast<char*>(f->data));
      std::error_code ec;
      // With an error code the test does not throw; a path that cannot be examined counts as a
      // file.
      bool folder = std::filesystem::is_directory(path, ec);
      // The chooser can return kinds the panel did not ask for, so each path is checked again:
      // where folders are not allowed, a chosen folder is left out.
      if (folder ? request.canChooseDirectories : request.canChooseFiles) answer.urls.push_back(path);
    }
    g_slist_free_full(files, g_free);
    // When the check leaves nothing, an accepted dialog still ends as cancel, so ok comes with at
    // least one path.
    if (!answer.urls.empty()) answer.response = ModalResponse::ok;
  }
  gtk_widget_destroy(dialog);
  return answer;
}

}  // namespace platform
