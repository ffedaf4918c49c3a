// Shows where a file is: the last component of an optional file URL after a file icon. With no
// URL it shows nothing.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/ui/Control.hpp"

namespace platform {

class PathControl : public Control {
 public:
  using Control::Control;
  std::string className() const override { return "PathControl"; }

  const std::optional<std::filesystem::path>& url() const { return url_; }
  void setURL(std::optional<std::filesystem::path> url);
  // The text shown: the URL's last component, empty without a URL.
  std::string stringValue() const override;

  Size intrinsicContentSize() const override;
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

 private:
  std::optional<std::filesystem::path> url_;
};

}  // namespace platform
