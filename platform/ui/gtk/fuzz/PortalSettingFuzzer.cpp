// The settings portal's answer to a read of the colour scheme, as another process sends it, and
// a theme name as the desktop's settings give it.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ui/gtk/DesktopAppearance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* reply = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(v)"), bytes, FALSE));
  GVariant* value = g_variant_get_child_value(reply, 0);
  auto scheme = platform::DesktopAppearance::colorSchemeOf(value);
  const std::string theme(reinterpret_cast<const char*>(data), size);
  const bool dark = platform::DesktopAppearance::prefersDark(scheme, theme, false);
  if (scheme == 1u && !dark) __builtin_trap();
  if (scheme == 2u && dark) __builtin_trap();
  g_variant_unref(value);
  g_variant_unref(reply);
  g_bytes_unref(bytes);
  return 0;
}
