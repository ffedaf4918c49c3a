/*
 * Checks that a script can be read and run, runs it to its end and trims the text it returns.
 */
#include "Tamberlyn/Shell/AppleScriptSupport.hpp"

#include "CorvantisCore/Core/FileHelpers.hpp"
#include "CorvantisCore/Core/Platform.hpp"

#include <unistd.h>

#include <vector>

namespace tamberlyn {

std::optional<std::string> AppleScriptSupport::runAppleScript(const std::filesystem::path& url,
                                                             const std::filesystem::path& workingDirectory)
{
    if (url.empty() || ::access(url.c_str(), R_OK) != 0 || !corvantis::isRunnableScript(url)) return std::nullopt;
    auto output = corvantis::Platform::runProcessReturnString(url, std::vector<std::string>{}, workingDirectory,
                                                             std::nullopt, std::nullopt, true, true);
    if (!output) return std::nullopt;
    const auto first = output->find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    // Both searches succeed here, as a character to keep was found. For two spaces, "ok" and a
    // tab, first is 2, the last is 3 and the length is 2.
    return output->substr(first, output->find_last_not_of(" \t") - first + 1);
}

} // namespace tamberlyn
