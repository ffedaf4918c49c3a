// The small steps on the editor's outlets that its window, load, actions and save all take: each
// does nothing for an outlet whose control is gone.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/Box.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/View.hpp"

namespace tamberlyn::editor {

inline const char* const selectTitle = "Select ...";

template <typename T>
std::shared_ptr<T> need(const std::weak_ptr<T>& outlet) {
  return outlet.lock();
}

inline void setState(const std::weak_ptr<platform::Button>& b, bool on) {
  if (auto button = b.lock()) button->setState(on ? platform::ControlState::on : platform::ControlState::off);
}
inline void setEnabled(const std::weak_ptr<platform::Button>& b, bool enabled) {
  if (auto button = b.lock()) button->setEnabled(enabled);
}
inline void setText(const std::weak_ptr<platform::TextField>& f, const std::string& text) {
  if (auto field = f.lock()) field->setStringValue(text);
}
inline void select(const std::weak_ptr<platform::PopUpButton>& m, int index) {
  if (auto menu = m.lock()) menu->selectItemAtIndex(index);
}
inline int selectedIndex(const std::weak_ptr<platform::PopUpButton>& m) {
  auto menu = m.lock();
  return menu ? menu->indexOfSelectedItem() : -1;
}
inline bool isOn(const std::weak_ptr<platform::Button>& b) {
  auto button = b.lock();
  return button && button->state() == platform::ControlState::on;
}

// Shows `view` in `box`; the box's own content view is kept out of the way.
inline void showInBox(const std::weak_ptr<platform::Box>& b, const std::shared_ptr<platform::View>& view) {
  auto box = b.lock();
  if (!box || !view) return;
  if (box->contentView() == view) return;
  box->setContentView(view);
}

}  // namespace tamberlyn::editor
