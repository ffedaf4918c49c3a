// The application's entry point. It runs from Tamberlyn.app/Contents/MacOS, where the bundle's
// information and resources are found; the command modes and the launch sequence start here.

#include "Tamberlyn/Shell/CommandModes.hpp"
#include "Tamberlyn/Shell/MainBundle.hpp"
#include "Tamberlyn/Shell/TamberlynAppDelegate.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/UserDefaults.hpp"

#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> launchArguments()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\0', at);
        words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return words;
}

} // namespace

int main()
{
    tamberlyn::denyDebuggerAttachment();
    // A helper that goes away mid-reply must not end the application.
    std::signal(SIGPIPE, SIG_IGN);
    const auto executable = platform::Bundle::executablePath();
    tamberlyn::setMainBundleFromExecutable(executable);
    // The modes come from the launch arguments only, never from stored settings.
    const auto arguments = platform::UserDefaults::argumentDomain(launchArguments());
    const auto bundle = executable.parent_path().parent_path().parent_path();
    if (auto status = tamberlyn::runCommandMode(arguments, bundle)) return *status;

    auto delegate = std::make_shared<tamberlyn::TamberlynAppDelegate>();
    tamberlyn::TamberlynAppDelegate::setShared(delegate);
    // The helper steps of the launch; a step that fails has asked for termination, and nothing
    // after it runs.
    if (delegate->checkHelperInstallation() && delegate->connectToHelper()) delegate->updateHelperTools();
    return 0;
}
