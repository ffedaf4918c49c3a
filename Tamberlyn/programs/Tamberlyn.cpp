// The application's entry point. It runs from Tamberlyn.app/Contents/MacOS, where the bundle's
// information and resources are found; the command modes and the launch sequence start here.

#include "Tamberlyn/Shell/MainBundle.hpp"
#include "Tamberlyn/Shell/TamberlynAppDelegate.hpp"
#include "platform/foundation/Bundle.hpp"

#include <memory>

int main()
{
    tamberlyn::setMainBundleFromExecutable(platform::Bundle::executablePath());
    tamberlyn::TamberlynAppDelegate::setShared(std::make_shared<tamberlyn::TamberlynAppDelegate>());
    return 0;
}
