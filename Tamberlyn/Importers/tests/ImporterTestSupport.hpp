// A private home, system folder and application bundle for the importers, with settings,
// recorded alerts and a fake helper channel.
#pragma once

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "tests/support/app/FakeShellServices.hpp"
#include "tests/support/app/ShellTestSupport.hpp"
#include "tests/support/app/UserSettingsTestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

namespace importertest {

namespace fs = std::filesystem;

// An output stream doesn't create folders, so the missing parents are made first. A file already
// there is replaced, and the temporary stream closes it by the end of the statement.
inline void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that can't be opened gives an empty string, the same as an empty file, so a test that
// must tell them apart has to check that the file exists.
inline std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string configuration(const std::string& remote = "192.0.2.1") { return "client\nremote " + remote + "\n"; }

class ImporterTest : public ::testing::Test {
protected:
    ImporterTest()
    {
        // A write to a pipe or socket whose other end has closed then fails with EPIPE instead of
        // ending the test process.
        std::signal(SIGPIPE, SIG_IGN);
        root.setEnvironment("TAMBERLYN_HOME", home.string());
        root.setEnvironment("TAMBERLYN_SYSTEM_DIR", (root.path() / "system" / "tamberlyn").string());
        root.setEnvironment("TAMBERLYN_RUN_DIR", (root.path() / "run").string());
        fs::create_directories(root.path() / "run");
        fs::create_directories(bundle / "Contents" / "Resources");
        platform::Bundle::setMain(bundle / "Contents" / "Resources");
        // Comes last, so the user's folders are made with the private environment and bundle
        // already in force.
        tamberlyn::Application::createUserFolders();
    }

    fs::path library() const { return home / "OpenVPN"; }
    // The display names of the library's connections by identifier.
    std::map<std::string, std::string> libraryNames() const
    {
        std::map<std::string, std::string> names;
        std::error_code ec;
        // Errors go to ec and end the loop instead of being thrown, so a library folder that
        // doesn't exist gives an empty map.
        for (fs::directory_iterator it(library(), ec), end; !ec && it != end; it.increment(ec)) {
            auto read = corvantis::OpenVPNConfiguration::fromReadURL(it->path() / "config.conf");
            // A connection without a readable config.conf still gets an entry, and one without a
            // display name gets an empty string, so neither drops out of a comparison.
            names[it->path().filename().string()] = read ? read->displayName().value_or("") : "unreadable";
        }
        return names;
    }
    std::vector<std::string> alertTitles()
    {
        std::vector<std::string> titles;
        for (const auto& shown : fake.alerts) titles.push_back(shown.title);
        return titles;
    }

    // Declared first because home, bundle and user are built from its path; it is therefore also
    // destroyed after them.
    shelltest::TemporaryRoot root;
    shelltest::MainBundleGuard bundleGuard;
    const fs::path home = root.path() / "home" / "tamberlyn";
    const fs::path bundle = root.path() / "apps" / "Tamberlyn.app";
    tamberlyn::testing::PrivateUserSettings user{root.path()};
    // Has to stay above app, whose context is built from its services.
    shelltest::FakeShellServices fake;
    tamberlyn::ScopedApplicationContext app{std::make_shared<tamberlyn::ApplicationContext>(fake.services)};
};

} // namespace importertest
