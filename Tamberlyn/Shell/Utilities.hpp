// Small class-level helpers of the application.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

class Utilities {
public:
    Utilities() = delete;

    // Runs the closure it is given; what callers hand to the main thread to run a closure there.
    static void runBlock(const std::function<void()>& execute);

    // The text before and after the first occurrence of `separator`, found ignoring letter case
    // (simple Unicode case mapping, no locale); nothing when it does not occur. The separator
    // belongs to neither part.
    static std::optional<std::vector<std::string>> splitAtFirst(std::string_view separator, std::string_view in);
};

} // namespace tamberlyn
