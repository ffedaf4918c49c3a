// Push buttons, checkboxes and radio buttons. A button acts on a click released inside it, on
// performClick(), or when its key equivalent reaches the tree unhandled ("\r" makes it the
// default button, Escape the cancel button).
#pragma once

#include <memory>

#include "platform/ui/Control.hpp"

namespace platform {

class Image;

// Raw values as the layout code quotes them.
enum class ButtonType {
  momentaryLight = 0,
  pushOnPushOff = 1,
  toggle = 2,
  switchButton = 3,  // checkbox
  radio = 4,
  momentaryChange = 5,
  onOff = 6,
  momentaryPushIn = 7,
};

enum class BezelStyle {
  rounded = 1,
  regularSquare = 2,
  shadowlessSquare = 6,
  circular = 7,
  smallSquare = 10,
  texturedRounded = 11,
  recessed = 13,
  inlineStyle = 15,
};

enum class ImagePosition {
  noImage = 0,
  imageOnly = 1,
  imageLeft = 2,
  imageRight = 3,
  imageBelow = 4,
  imageAbove = 5,
  imageOverlaps = 6,
  imageLeading = 7,
  imageTrailing = 8,
};

// Key equivalents of the default and the cancel button.
inline constexpr const char* kReturnKeyEquivalent = "\r";
inline constexpr const char* kEscapeKeyEquivalent = "\033";

class Button : public Control {
 public:
  using Control::Control;

  static std::shared_ptr<Button> buttonWithTitle(const std::string& title, Action action = {});
  static std::shared_ptr<Button> checkboxWithTitle(const std::string& title, Action action = {});
  static std::shared_ptr<Button> radioButtonWithTitle(const std::string& title, Action action = {});

  std::string className() const override;

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title), setNeedsDisplay(); }
  std::string stringValue() const override { return title_; }
  void setStringValue(const std::string& s) override { setTitle(s); }

  ButtonType buttonType() const { return type_; }
  void setButtonType(ButtonType t) { type_ = t, setNeedsDisplay(); }
  BezelStyle bezelStyle() const { return bezel_; }
  void setBezelStyle(BezelStyle b) { bezel_ = b, setNeedsDisplay(); }
  bool isBordered() const { return bordered_; }
  void setBordered(bool b) { bordered_ = b, setNeedsDisplay(); }

  ControlState state() const { return state_; }
  void setState(ControlState s);
  bool allowsMixedState() const { return allowsMixedState_; }
  void setAllowsMixedState(bool a) { allowsMixedState_ = a; }

  const std::shared_ptr<Image>& image() const { return image_; }
  void setImage(std::shared_ptr<Image> image) { image_ = std::move(image), setNeedsDisplay(); }
  ImagePosition imagePosition() const { return imagePosition_; }
  void setImagePosition(ImagePosition p) { imagePosition_ = p, setNeedsDisplay(); }
  const std::optional<Color>& contentTintColor() const { return tint_; }
  void setContentTintColor(std::optional<Color> c) { tint_ = std::move(c), setNeedsDisplay(); }

  const std::string& keyEquivalent() const { return keyEquivalent_; }
  void setKeyEquivalent(std::string k) { keyEquivalent_ = std::move(k), setNeedsDisplay(); }
  std::uint32_t keyEquivalentModifierMask() const { return keyModifiers_; }
  void setKeyEquivalentModifierMask(std::uint32_t m) { keyModifiers_ = m; }
  bool isDefaultButton() const { return keyEquivalent_ == kReturnKeyEquivalent; }

  // Toggles the state where the type has one, then sends the action. Does nothing while
  // disabled.
  void performClick();

  Size intrinsicContentSize() const override;
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  void mouseDown(const Event& e) override;
  void mouseDragged(const Event& e) override;
  void mouseUp(const Event& e) override;
  bool performKeyEquivalent(const Event& e) override;
  // Focused from the keyboard (Tab), Space presses the button.
  bool acceptsFirstResponder() const override { return isEnabled(); }
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  void keyDown(const Event& e) override;
  std::string dumpAttributes() const override;

  // The parts of a push button's drawing, for subclasses that draw their own look: draw()
  // draws the bezel, then the interior (image and title) in the bounds.
  virtual void drawBezel(GraphicsContext& context, const Rect& frame);
  virtual void drawInterior(GraphicsContext& context, const Rect& frame);
  virtual void drawImage(GraphicsContext& context, const Image& image, const Rect& frame);
  // Returns the rectangle the title went into.
  virtual Rect drawTitle(GraphicsContext& context, const AttributedString& title, const Rect& frame);

 private:
  bool isCheckLike() const { return type_ == ButtonType::switchButton || type_ == ButtonType::radio; }
  bool togglesState() const;
  void drawCheck(GraphicsContext& context, const Rect& box);
  ParagraphStyle titleStyle() const;

  std::string title_;
  ButtonType type_ = ButtonType::momentaryPushIn;
  BezelStyle bezel_ = BezelStyle::rounded;
  bool bordered_ = true;
  ControlState state_ = ControlState::off;
  bool allowsMixedState_ = false;
  std::shared_ptr<Image> image_;
  ImagePosition imagePosition_ = ImagePosition::noImage;
  std::optional<Color> tint_;
  std::string keyEquivalent_;
  std::uint32_t keyModifiers_ = 0;
  bool tracking_ = false;
};

}  // namespace platform
