// The one Pango context every measurement and drawing goes through, with its lock. Pango objects
// are not thread-safe; the lock is held only while Pango runs, never across a callback.
#pragma once

#include <mutex>

#include <pango/pangocairo.h>

#include "platform/ui/Font.hpp"

namespace platform::detail {

std::mutex& pangoMutex();
PangoContext* pangoContext();  // call with pangoMutex() held
PangoFontDescription* newFontDescription(const Font& font);

}  // namespace platform::detail
