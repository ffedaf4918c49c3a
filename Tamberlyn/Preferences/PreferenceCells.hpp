// The preference panes' own controls: a text cell whose text sits lower in its row, and the flat
// square button and pop-up button of the panes' compact button bars.
#pragma once

#include "platform/ui/Button.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/TextField.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

// Text drawn 6 points lower than a plain field draws it.
class AlignedTextCell : public platform::TextField {
public:
    using platform::TextField::TextField;
    std::string className() const override { return "AlignedTextCell"; }
    // A table column's text cell: one line, cut at its end.
    static std::shared_ptr<AlignedTextCell> tableCell();
    void drawInterior(platform::GraphicsContext& context, const platform::Rect& frame) override;
};

class SmallSquareButtonCell : public platform::Button {
public:
    using platform::Button::Button;
    std::string className() const override { return "SmallSquareButtonCell"; }
    // A compact button of a button bar: its title centred on the square bezel.
    static std::shared_ptr<SmallSquareButtonCell> buttonWithTitle(const std::string& title, Action action = {});
    void drawBezel(platform::GraphicsContext& context, const platform::Rect& frame) override;
    void drawImage(platform::GraphicsContext& context, const platform::Image& image, const platform::Rect& frame) override;
};

// Its image is drawn smaller with a down arrow beside it.
class SmallSquarePopUpButtonCell : public platform::PopUpButton {
public:
    using platform::PopUpButton::PopUpButton;
    std::string className() const override { return "SmallSquarePopUpButtonCell"; }
    void drawBezel(platform::GraphicsContext& context, const platform::Rect& frame) override;
    void drawImage(platform::GraphicsContext& context, const platform::Rect& frame) override;
};

// The flat square bezel of both square cells, into the current context.
void drawSmallSquareBezel(platform::GraphicsContext& context, bool enabled, bool highlighted, const platform::Rect& rect);

// A new 6 x 4 template image of a black triangle pointing down.
std::shared_ptr<platform::Image> popUpArrowImage();

// The element at `index`, or nothing when the index is out of range.
std::optional<std::string> stringArrayElementIfInRange(const std::vector<std::string>& array, long index);

} // namespace tamberlyn
