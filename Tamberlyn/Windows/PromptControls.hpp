// Pieces the prompt windows' designs share.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Button.hpp"
#include "platform/ui/Geometry.hpp"
#include "platform/ui/SecureTextField.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Window.hpp"
#include "platform/ui/WindowController.hpp"

namespace tamberlyn::prompt {

// A titled window of the given content size.
std::shared_ptr<platform::Window> window(double width, double height);
// OK answers Return, Cancel Escape; both sit on the bottom row until laid out from the right.
std::shared_ptr<platform::Button> okButton(std::function<void()> action);
std::shared_ptr<platform::Button> cancelButton(std::function<void()> action);
std::shared_ptr<platform::TextField> label(const std::string& text, platform::Rect frame);
std::shared_ptr<platform::TextField> wrappingLabel(platform::Rect frame);
std::shared_ptr<platform::TextField> textField(platform::Rect frame);
std::shared_ptr<platform::SecureTextField> secureField(platform::Rect frame);
std::shared_ptr<platform::Button> checkbox(const std::string& title, platform::Rect frame);
// Registers a window resource once.
void registerResource(const char* name, platform::WindowController::Builder builder);

}  // namespace tamberlyn::prompt
