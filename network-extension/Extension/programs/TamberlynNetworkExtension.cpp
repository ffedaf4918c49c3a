// The content-filter extension program (root).

#include "network-extension/Extension/FilterDataProvider.hpp"
#include "network-extension/Extension/FilterPacketProvider.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/netfilter/NEProvider.hpp"

#include <memory>

// Registers a factory for each provider before system extension mode starts, so that the class
// names can already be resolved when a provider is asked for.
int main()
{
    using namespace tamberlyn::extension;
    // The class names the bundle information gives the providers.
    platform::NEProvider::registerProviderClass("FilterDataProvider", [] { return std::make_shared<FilterDataProvider>(); });
    platform::NEProvider::registerProviderClass("FilterPacketProvider",
                                                [] { return std::make_shared<FilterPacketProvider>(); });
    platform::NEProvider::startSystemExtensionMode();
    // Runs the main loop again whenever run() returns, so the process does not end here.
    for (;;) platform::RunLoop::main().run();
}
