// Installs or starts the privileged helper for the application that runs it (see
// platform/launch/HelperInstaller.hpp), and saves the content filter's configuration for it
// (platform/netfilter/FilterManager.hpp).

#include "platform/launch/HelperInstaller.hpp"
#include "platform/netfilter/FilterManager.hpp"

int main(int argc, char** argv)
{
    return platform::helperInstallerMain(std::vector<std::string>(argv + 1, argv + argc),
                                         {{"save-filter-configuration", platform::saveFilterConfigurationVerb}});
}
