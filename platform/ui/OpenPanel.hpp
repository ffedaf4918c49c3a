// The open dialog: choose files, folders or both, one or several, starting in a folder, with
// optional file name extensions. runModal answers ModalResponse::ok with urls() set, or cancel.
// A live host shows its own file chooser; the headless host answers from its script (Cancel
// without one). Main thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class OpenPanel {
 public:
  static std::shared_ptr<OpenPanel> openPanel();

  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }
  const std::string& message() const { return message_; }
  void setMessage(std::string m) { message_ = std::move(m); }
  // The default button's title; empty for the host's own.
  const std::string& prompt() const { return prompt_; }
  void setPrompt(std::string p) { prompt_ = std::move(p); }
  bool canChooseFiles() const { return files_; }
  void setCanChooseFiles(bool c) { files_ = c; }
  bool canChooseDirectories() const { return directories_; }
  void setCanChooseDirectories(bool c) { directories_ = c; }
  bool allowsMultipleSelection() const { return multiple_; }
  void setAllowsMultipleSelection(bool m) { multiple_ = m; }
  const std::optional<std::filesystem::path>& directoryURL() const { return directory_; }
  void setDirectoryURL(std::optional<std::filesystem::path> d) { directory_ = std::move(d); }
  // Extensions without the dot that chosen files must have; empty allows every file.
  const std::vector<std::string>& allowedFileExtensions() const { return extensions_; }
  void setAllowedFileExtensions(std::vector<std::string> e) { extensions_ = std::move(e); }

  long runModal();
  const std::vector<std::filesystem::path>& urls() const { return urls_; }
  // The first chosen URL.
  std::optional<std::filesystem::path> url() const;

 private:
  OpenPanel() = default;

  std::string title_;
  std::string message_;
  std::string prompt_;
  bool files_ = true;
  bool directories_ = false;
  bool multiple_ = false;
  std::optional<std::filesystem::path> directory_;
  std::vector<std::string> extensions_;
  std::vector<std::filesystem::path> urls_;
};

}  // namespace platform
