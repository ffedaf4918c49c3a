// Input events as views receive them. Locations are in window coordinates (the root view's
// superview space); key codes are the hardware codes the menus and prompts test for.
#pragma once

#include <cstdint>
#include <string>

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
  };
  Type type = Type::leftMouseDown;
  Point locationInWindow;
  double timestamp = 0;  // seconds
  std::uint32_t modifierFlags = 0;
  std::uint16_t keyCode = 0;
  std::string characters;  // UTF-8; "\r" for Return, "\x1b" for Escape
  double deltaX = 0, deltaY = 0;
  int clickCount = 1;
};

}  // namespace platform
