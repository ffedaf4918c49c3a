// The panel that asks whether to trust a server whose certificate did not verify: a message, an
// informative text, the certificates (one line each), a default and an alternate button and an
// optional help button. runModalForTrust answers 1 for the default button, 0 otherwise.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/Alert.hpp"

namespace platform {

class TrustPanel : public Alert {
 public:
  TrustPanel() = default;

  const std::string& defaultButtonTitle() const { return defaultTitle_; }
  void setDefaultButtonTitle(std::string t) { defaultTitle_ = std::move(t); }
  const std::string& alternateButtonTitle() const { return alternateTitle_; }
  void setAlternateButtonTitle(std::string t) { alternateTitle_ = std::move(t); }
  bool showsHelp() const { return showsHelp_; }
  void setShowsHelp(bool s) { showsHelp_ = s; }

  long runModalForTrust(std::vector<std::string> certificates, const std::string& message);

 protected:
  ModalRequest modalRequest() const override;

 private:
  std::string defaultTitle_ = "OK";
  std::string alternateTitle_ = "Cancel";
  bool showsHelp_ = false;
  std::vector<std::string> certificates_;
};

}  // namespace platform
