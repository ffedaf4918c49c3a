#include "platform/ui/SavePanel.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/ui/Button.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Window.hpp"

namespace platform {

namespace {

std::filesystem::path defaultDirectory() {
  if (const char* home = std::getenv("HOME")) return home;
  return std::filesystem::current_path();
}

}  // namespace

std::shared_ptr<SavePanel> SavePanel::savePanel() { return std::shared_ptr<SavePanel>(new SavePanel()); }

ModalRequest SavePanel::request() const {
  ModalRequest r;
  r.kind = ModalRequest::Kind::savePanel;
  r.title = message_.empty() ? title_ : message_;
  r.nameFieldLabel = nameFieldLabel_;
  r.nameFieldStringValue = nameFieldStringValue_;
  r.directory = directory_;
  r.allowedFileExtensions = extensions_;
  return r;
}

std::optional<std::filesystem::path> SavePanel::resolve(const std::filesystem::path& directory,
                                                        const std::string& name,
                                                        const std::vector<std::string>& extensions) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  std::string file = name;
  if (!extensions.empty()) {
    std::string ext = std::filesystem::path(file).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) file += "." + extensions.front();
  }
  return directory / file;
}

std::optional<std::filesystem::path> SavePanel::withExtension(std::filesystem::path chosen) const {
  std::filesystem::path dir = chosen.has_parent_path() ? chosen.parent_path() : directory_.value_or(defaultDirectory());
  return resolve(dir, chosen.filename().string(), extensions_);
}

long SavePanel::runModal() {
  url_.reset();
  ModalRequest r = request();
  auto& app = Application::shared();
  if (auto shown = app.host().runSavePanel(r)) {
    if (shown->response == ModalResponse::ok && shown->url) url_ = withExtension(*shown->url);
    return url_ ? ModalResponse::ok : ModalResponse::cancel;
  }

  // Our own small dialog: label, name field, Cancel and Save.
  auto content = std::make_shared<View>(Rect(0, 0, 420, 110));
  auto label = TextField::labelWithString(nameFieldLabel_);
  label->setFrame({20, 66, 70, 20});
  auto field = TextField::textFieldWithString(nameFieldStringValue_);
  field->setFrame({96, 64, 304, 24});
  field->setIdentifier("save.name");
  auto save = Button::buttonWithTitle("Save", [](Control&) { Application::shared().stopModal(ModalResponse::ok); });
  save->setKeyEquivalent(kReturnKeyEquivalent);
  save->setFrame({310, 16, 90, 28});
  auto cancel = Button::buttonWithTitle("Cancel", [](Control&) { Application::shared().stopModal(ModalResponse::cancel); });
  cancel->setKeyEquivalent(kEscapeKeyEquivalent);
  cancel->setFrame({212, 16, 90, 28});
  for (auto v : std::initializer_list<std::shared_ptr<View>>{label, field, save, cancel}) content->addSubview(v);
  window_ = std::make_shared<Panel>(Rect(0, 0, 420, 110), WindowStyleMask::titled);
  window_->setTitle(title_.empty() ? "Save" : title_);
  window_->setLevel(WindowLevel::modalPanel);
  window_->setContentView(content);
  window_->makeFirstResponder(field.get());

  std::optional<ModalAnswer> scripted;
  long response = app.runModalForWindow(*window_, r, &scripted);
  window_->orderOut();
  if (response != ModalResponse::ok) return ModalResponse::cancel;
  if (scripted)
    url_ = scripted->url ? withExtension(*scripted->url) : std::nullopt;
  else
    url_ = resolve(directory_.value_or(defaultDirectory()), field->stringValue(), extensions_);
  return url_ ? ModalResponse::ok : ModalResponse::cancel;
}

}  // namespace platform
