/*
 * Packs the panel's settings into a request, has the host run the dialog, and keeps the usable
 * paths from the answer.
 */
#include "platform/ui/OpenPanel.hpp"

#include "platform/ui/Application.hpp"

namespace platform {

std::shared_ptr<OpenPanel> OpenPanel::openPanel() { return std::shared_ptr<OpenPanel>(new OpenPanel()); }

std::optional<std::filesystem::path> OpenPanel::url() const {
  if (urls_.empty()) return std::nullopt;
  return urls_.front();
}

long OpenPanel::runModal() {
  // Clearing first means a cancelled run leaves no paths from an earlier one.
  urls_.clear();
  ModalRequest r;
  r.kind = ModalRequest::Kind::openPanel;
  r.title = message_.empty() ? title_ : message_;
  r.buttons = {prompt_.empty() ? "Open" : prompt_};
  r.directory = directory_;
  r.allowedFileExtensions = extensions_;
  r.canChooseFiles = files_;
  r.canChooseDirectories = directories_;
  r.allowsMultipleSelection = multiple_;
  auto answer = Application::shared().host().runOpenPanel(r);
  if (!answer || answer->response != ModalResponse::ok) return ModalResponse::cancel;
  for (auto& u : answer->urls) {
    // Only absolute paths are kept, normalized by text alone: /a/b/../c becomes /a/c.
    if (u.empty() || !u.is_absolute()) continue;
    urls_.push_back(u.lexically_normal());
    if (!multiple_) break;
  }
  // An accepted dialog without a usable path counts as cancelled, so ok guarantees that urls_ is
  // not empty.
  return urls_.empty() ? ModalResponse::cancel : ModalResponse::ok;
}

}  // namespace platform
