// Imports one configuration file the way the application does, reaching the helper over the real
// command channel for files it may not read, and prints what the new folder holds:
//
//   import-probe <file> [--ask | --relink <link> <target>]
//   alert <title>: <message>   (with --ask or --relink, each alert; the administrator question
//                              is answered Continue, after <link> was made to lead to <target>
//                              with --relink)
//   uid 1                  (or NONE)
//   file ca.crt 700 <first line>
//   conf <each line of config.conf>
//   END

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Connections/ConnectionPrompts.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class PrintedPrompts : public tamberlyn::ConnectionPrompts {
public:
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> relink;

    void showLoginPrompt(const std::shared_ptr<tamberlyn::VPNGUIConnection>&, const std::string&,
                         const std::optional<std::string>&, const std::optional<std::string>&) override
    {
    }
    void showAcknowledgementPrompt(const std::shared_ptr<tamberlyn::VPNGUIConnection>&, const std::string&,
                                   const std::string&, bool) override
    {
    }
    void closeLoginPrompt(const std::shared_ptr<tamberlyn::VPNGUIConnection>&) override {}
    void closeAcknowledgementPrompt(const std::shared_ptr<tamberlyn::VPNGUIConnection>&) override {}
    AlertButton showAlert(const std::string& title, const std::string& message, const std::optional<std::string>&,
                          const std::optional<std::string>&) override
    {
        std::printf("alert %s: %s\n", title.c_str(), message.c_str());
        if (title == "Administrator Rights Needed" && relink) {
            std::error_code ignored;
            std::filesystem::remove(relink->first, ignored);
            std::filesystem::create_symlink(relink->second, relink->first, ignored);
        }
        return AlertButton::first;
    }
};

} // namespace

int main(int argc, char** argv)
{
    const bool ask = argc == 3 && std::string(argv[2]) == "--ask";
    const bool relink = argc == 5 && std::string(argv[2]) == "--relink";
    if (argc != 2 && !ask && !relink) return 2;
    // Out of its user's debuggers' reach, as the application is: the helper serves no other user's client that is not.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    auto context = std::make_shared<tamberlyn::ApplicationContext>();
    tamberlyn::ApplicationContext::exchangeCurrent(context);
    context->tamberlynIPC =
        corvantis::TamberlynIPCConnection::fromServiceName("com.corvantis.TamberlynHelper", nullptr, false);
    tamberlyn::VPNConnectionManager::Makers makers;
    if (ask || relink) {
        auto prompts = std::make_shared<PrintedPrompts>();
        if (relink) prompts->relink = std::make_pair(std::filesystem::path(argv[3]), std::filesystem::path(argv[4]));
        makers.prompts = prompts;
    }
    auto manager = tamberlyn::VPNConnectionManager::create(makers);
    auto imported = manager->importConnection(argv[1], ask || relink);
    if (!imported) {
        std::printf("NONE\nEND\n");
    } else {
        std::printf("uid %s\n", imported->uid.c_str());
        const auto folder = tamberlyn::VPNConnectionManager::libraryFolder() / imported->uid;
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
        for (const auto& name : names) {
            struct stat st {};
            ::stat((folder / name).c_str(), &st);
            std::ifstream in(folder / name);
            std::string line;
            if (name == "config.conf") {
                while (std::getline(in, line)) std::printf("conf %s\n", line.c_str());
                continue;
            }
            std::getline(in, line);
            std::printf("file %s %o %s\n", name.c_str(), st.st_mode & 07777, line.c_str());
        }
        std::printf("END\n");
    }
    std::fflush(stdout);
    context->tamberlynIPC->disconnect();
    // The channel's queues may still run; static destructors must not run under them.
    ::_exit(0);
}
