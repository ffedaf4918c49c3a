// The application's entry point. It runs from Tamberlyn.app/Contents/MacOS, where the bundle's
// information and resources are found; the command modes and the launch sequence start here.

#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCrypto/Certificates/URLSessionTrust.hpp"
#include "Tamberlyn/App/ControlSocket.hpp"
#include "Tamberlyn/App/ControlTestDriver.hpp"
#include "Tamberlyn/App/LaunchParts.hpp"
#include "Tamberlyn/Shell/CommandModes.hpp"
#include "Tamberlyn/Shell/MainBundle.hpp"
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "Tamberlyn/WebAuth/Login/ConnectionWebLoginSessions.hpp"
#include "Tamberlyn/WebAuth/Login/ImportWebWindows.hpp"
#include "Tamberlyn/Windows/SystemPrompts.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/launch/ServiceManagement.hpp"
#include "platform/security/Authorization.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/gtk/GtkWindowHost.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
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

// The GTK host when a display opens, else the headless one; TAMBERLYN_UI_HOST=headless|gtk
// chooses. Nothing when GTK was asked for and no display opens.
std::shared_ptr<platform::WindowHost> chooseHost()
{
    const char* asked = std::getenv("TAMBERLYN_UI_HOST");
    const std::string choice = asked ? asked : "";
    if (choice != "headless") {
        if (auto gtk = platform::GtkWindowHost::create()) return gtk;
        if (choice == "gtk") return nullptr;
    }
    return std::make_shared<platform::HeadlessWindowHost>();
}

} // namespace

int main(int, char** argv)
{
    // Before anything else: a library loaded through the environment must not stay loaded.
    tamberlyn::restartWithoutCodeLoadingEnvironment(argv);
    tamberlyn::denyDebuggerAttachment();
    // A helper that goes away mid-reply must not end the application.
    std::signal(SIGPIPE, SIG_IGN);
    const auto executable = platform::Bundle::executablePath();
    tamberlyn::setMainBundleFromExecutable(executable);
    // The modes come from the launch arguments only, never from stored settings.
    const auto arguments = platform::UserDefaults::argumentDomain(launchArguments());
    const auto bundle = executable.parent_path().parent_path().parent_path();
    // Nothing starts an idle helper when its service is asked for: the authorization starts it.
    platform::setAuthorizationServiceStarter([] { return platform::startInstalledJob("com.corvantis.TamberlynHelper"); });
    // What the certificate code asks the user goes through our windows.
    corvantis::crypto::setServerTrustPrompt(tamberlyn::presentServerTrustPanel);
    corvantis::crypto::setTokenPinPrompt(tamberlyn::presentTokenPinPrompt);
    if (auto status = tamberlyn::runCommandMode(arguments, bundle)) return *status;

    // One instance per user: a later start hands its links and files to the running one.
    std::error_code noFolder;
    const auto items = tamberlyn::handedItems(launchArguments(), std::filesystem::current_path(noFolder));
    if (tamberlyn::forwardToRunningInstance(items)) return 0;

    auto host = chooseHost();
    if (!host) {
        std::cout << "No display could be opened for the GTK host" << std::endl;
        return 1;
    }
    platform::Application::shared().setHost(host);
    // Web requests trust servers as the certificate library evaluates them.
    corvantis::crypto::installURLSessionServerTrust();
    // Imports from a server sign in in the login window.
    tamberlyn::installImportWebWindows();
    // Connections' web requests open the login window, the browser or the prompt.
    tamberlyn::installConnectionWebLogins();
    auto services = tamberlyn::Services::standard();
    services.exit = [](int status) {
        tamberlyn::removeControlSocket();
        std::exit(status);
    };
    auto delegate = std::make_shared<tamberlyn::TamberlynAppDelegate>(services);
    tamberlyn::TamberlynAppDelegate::setShared(delegate);
    delegate->launchParts = std::make_shared<tamberlyn::LaunchParts>(tamberlyn::LaunchParts::standard());
    // Test commands only on the headless host, and only when asked for; on the live host only
    // the rows can be read.
    const bool headless = dynamic_cast<platform::HeadlessWindowHost*>(host.get()) != nullptr;
    const bool testControl = std::getenv("TAMBERLYN_TEST_CONTROL") != nullptr;
    const bool testCommands = headless && testControl;
    if (testControl) tamberlyn::installControlTestDriver();
    auto control = tamberlyn::ControlSocket::listen(testCommands, testControl);
    if (!control) std::cout << "The control socket could not be opened" << std::endl;
    if (testCommands)
        delegate->launchParts->systemIdleTime = [] {
            return tamberlyn::controlIdleTime().value_or(corvantis::Platform::systemIdleTime());
        };
    // Handed to the delegate before the launch's own start, so they wait for it.
    for (const auto& item : items) {
        if (item.find("://") != std::string::npos)
            platform::Application::shared().deliverUrl(item);
        else
            platform::Application::shared().deliverFile(item);
    }
    platform::Application::shared().run(std::make_shared<tamberlyn::TamberlynApplicationDelegate>(delegate));
    control.reset();
    return 0;
}
