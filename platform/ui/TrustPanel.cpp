#include "platform/ui/TrustPanel.hpp"

#include <algorithm>

#include "platform/ui/TextField.hpp"

namespace platform {

ModalRequest TrustPanel::modalRequest() const {
  ModalRequest r = Alert::modalRequest();
  r.kind = ModalRequest::Kind::trustPanel;
  r.certificates = certificates_;
  return r;
}

long TrustPanel::runModalForTrust(std::vector<std::string> certificates, const std::string& message) {
  certificates_ = std::move(certificates);
  setMessageText(message);
  if (buttons().empty()) {
    addButtonWithTitle(defaultTitle_);
    if (!alternateTitle_.empty()) addButtonWithTitle(alternateTitle_)->setKeyEquivalent(kEscapeKeyEquivalent);
  }
  // The certificates, one line each, above the buttons.
  double width = 300, lineHeight = 18;
  auto list = std::make_shared<View>(Rect(0, 0, width, lineHeight * double(std::max<size_t>(1, certificates_.size()))));
  list->setIdentifier("trust.certificates");
  double y = list->frame().height();
  for (auto& line : certificates_) {
    y -= lineHeight;
    auto label = TextField::labelWithString(line);
    label->setFont(Font::systemFont(11));
    label->setFrame({0, y, width, lineHeight});
    list->addSubview(label);
  }
  setAccessoryView(list);
  layout();
  if (showsHelp_) {
    auto help = Button::buttonWithTitle("?");
    help->setBezelStyle(BezelStyle::circular);
    help->setFrame({20, 20, 28, 28});
    help->setIdentifier("trust.help");
    window()->contentView()->addSubview(help);
  }
  std::optional<ModalAnswer> scripted;
  long response = Application::shared().runModalForWindow(*window(), modalRequest(), &scripted);
  window()->orderOut();
  return response == ModalResponse::alertFirstButtonReturn || response == ModalResponse::ok ? 1 : 0;
}

}  // namespace platform
