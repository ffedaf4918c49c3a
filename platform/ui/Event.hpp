// Input events as views receive them. Locations are in window coordinates (the root view's
// superview space); key codes are the hardware codes the menus and prompts test for.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <initializer_list>

#include "platform/ui/Geometry.hpp"

namespace platform {

namespace KeyCode {
inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t space = 49;
inline constexpr std::uint16_t deleteBackward = 51;
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t home = 115;
inline constexpr std::uint16_t pageUp = 116;
inline constexpr std::uint16_t forwardDelete = 117;
inline constexpr std::uint16_t end = 119;
inline constexpr std::uint16_t pageDown = 121;
inline constexpr std::uint16_t leftArrow = 123;
inline constexpr std::uint16_t rightArrow = 124;
inline constexpr std::uint16_t downArrow = 125;
inline constexpr std::uint16_t upArrow = 126;
}  // namespace KeyCode

namespace ModifierFlags {
inline constexpr std::uint32_t shift = 1u << 17;
inline constexpr std::uint32_t control = 1u << 18;
inline constexpr std::uint32_t option = 1u << 19;
inline constexpr std::uint32_t command = 1u << 20;
}  // namespace ModifierFlags

class Window;

struct Event {
  enum class Type {
    leftMouseDown,
    leftMouseUp,
    leftMouseDragged,
    rightMouseDown,
    rightMouseUp,
    mouseMoved,
    mouseEntered,
    mouseExited,
    scrollWheel,
    keyDown,
    keyUp,
    otherMouseDown,
    otherMouseUp,
  };
  Type type = Type::leftMouseDown;
  Point locationInWindow;
  double timestamp = 0;  // seconds
  std::uint32_t modifierFlags = 0;
  std::uint16_t keyCode = 0;
  std::string characters;  // UTF-8; "\r" for Return, "\x1b" for Escape
  // Scroll wheel: positive deltaY scrolls towards the top. Mouse moves and drags: how far the
  // pointer went since the last one, x to the right and y downwards.
  double deltaX = 0, deltaY = 0;
  int clickCount = 1;
  // The window the event happened in; null for events outside our windows (global monitors)
  // and for those a window has not claimed yet.
  Window* window = nullptr;
  // For entered and exited events: the tracking area's owner-given tag.
  int trackingNumber = 0;

  bool isMouseEvent() const { return type != Type::keyDown && type != Type::keyUp; }
};

// Counts presses of a button made in quick succession at about one place: the second is a
// double click. Hosts run every press and release through one.
class ClickCounter {
 public:
  static constexpr double interval = 0.5;  // seconds between presses
  static constexpr double slop = 4;        // points the pointer may move

  // Fills in the event's click count: presses count up, a release has its press's count.
  void count(Event& e) {
    bool press = e.type == Event::Type::leftMouseDown || e.type == Event::Type::rightMouseDown ||
                 e.type == Event::Type::otherMouseDown;
    bool release = e.type == Event::Type::leftMouseUp || e.type == Event::Type::rightMouseUp ||
                   e.type == Event::Type::otherMouseUp;
    if (release) e.clickCount = count_;
    if (!press) return;
    bool again = count_ > 0 && e.type == last_.type && e.window == last_.window &&
                 e.timestamp >= last_.timestamp && e.timestamp - last_.timestamp <= interval &&
                 std::abs(e.locationInWindow.x - last_.locationInWindow.x) <= slop &&
                 std::abs(e.locationInWindow.y - last_.locationInWindow.y) <= slop;
    count_ = again ? count_ + 1 : 1;
    e.clickCount = count_;
    last_ = e;
  }

 private:
  Event last_;
  int count_ = 0;
};

// Event kinds a monitor asks for, as bits of the type's value.
using EventMask = std::uint64_t;
inline constexpr EventMask eventMaskFor(Event::Type type) {
  return EventMask{1} << static_cast<unsigned>(type);
}
inline constexpr EventMask eventMaskFor(std::initializer_list<Event::Type> types) {
  EventMask m = 0;
  for (auto t : types) m |= eventMaskFor(t);
  return m;
}

}  // namespace platform
