// Imports one configuration file the way the application does, reaching the helper over the real
// command channel for files it may not read, and prints what the new folder holds:
//
//   import-probe <file>
//   uid 1                  (or NONE)
//   file ca.crt 700 <first line>
//   conf <each line of config.conf>
//   END

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Shell/TamberlynAppDelegate.hpp"

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    // Out of its user's debuggers' reach, as the application is: the helper serves no other user's client that is not.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    auto delegate = std::make_shared<tamberlyn::TamberlynAppDelegate>();
    tamberlyn::TamberlynAppDelegate::setShared(delegate);
    delegate->tamberlynIPC =
        corvantis::TamberlynIPCConnection::fromServiceName("com.corvantis.TamberlynHelper", nullptr, false);
    auto manager = tamberlyn::VPNConnectionManager::create(tamberlyn::VPNConnectionManager::Makers{});
    auto imported = manager->importConnection(argv[1]);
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
    delegate->tamberlynIPC->disconnect();
    // The channel's queues may still run; static destructors must not run under them.
    ::_exit(0);
}
