// The save dialog: a proposed name, a starting folder and the allowed file name extensions.
// runModal answers ModalResponse::ok with url() set, or cancel. A live host shows its own file
// dialog; otherwise the panel's own window runs as a modal session (scripted on the headless
// host). Main thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Application.hpp"

namespace platform {

class Panel;
class TextField;

class SavePanel {
 public:
  static std::shared_ptr<SavePanel> savePanel();

  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }
  const std::string& message() const { return message_; }
  void setMessage(std::string m) { message_ = std::move(m); }
  const std::string& nameFieldLabel() const { return nameFieldLabel_; }
  void setNameFieldLabel(std::string l) { nameFieldLabel_ = std::move(l); }
  const std::string& nameFieldStringValue() const { return nameFieldStringValue_; }
  void setNameFieldStringValue(std::string v) { nameFieldStringValue_ = std::move(v); }
  const std::optional<std::filesystem::path>& directoryURL() const { return directory_; }
  void setDirectoryURL(std::optional<std::filesystem::path> d) { directory_ = std::move(d); }
  // Extensions without the dot; the first is added to a chosen name that has none of them.
  const std::vector<std::string>& allowedFileExtensions() const { return extensions_; }
  void setAllowedFileExtensions(std::vector<std::string> e) { extensions_ = std::move(e); }

  long runModal();
  const std::optional<std::filesystem::path>& url() const { return url_; }

  // The chosen name with an allowed extension; empty names and names that would leave the
  // folder ("..", "a/b") give nothing.
  static std::optional<std::filesystem::path> resolve(const std::filesystem::path& directory,
                                                      const std::string& name,
                                                      const std::vector<std::string>& extensions);

 private:
  SavePanel() = default;
  ModalRequest request() const;
  std::optional<std::filesystem::path> withExtension(std::filesystem::path chosen) const;

  std::string title_;
  std::string message_;
  std::string nameFieldLabel_ = "Save As:";
  std::string nameFieldStringValue_;
  std::optional<std::filesystem::path> directory_;
  std::vector<std::string> extensions_;
  std::optional<std::filesystem::path> url_;
  std::shared_ptr<Panel> window_;
};

}  // namespace platform
