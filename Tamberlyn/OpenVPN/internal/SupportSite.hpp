// The maker's support site, whose articles the connection's warnings and alerts point to.
#pragma once

namespace tamberlyn::detail {

inline constexpr const char* supportSite = "https://tamberlynvpn.com";

} // namespace tamberlyn::detail
