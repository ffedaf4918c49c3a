// The maker's support site: the pages the welcome window opens and the articles the
// connection's warnings, alerts and the helper's messages point to.
#pragma once

namespace tamberlyn {

inline constexpr const char* supportSite = "https://tamberlynvpn.com";

} // namespace tamberlyn
