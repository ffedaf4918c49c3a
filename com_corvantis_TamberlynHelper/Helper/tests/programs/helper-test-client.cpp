// A command-channel client that stays connected: each line on standard input is a command,
// optionally followed by its content as JSON; each reply is printed as JSON (or NONE).
// The connection ends when standard input closes. With "--validate" the client checks the
// service against the requirement of its bundle, as the application does. It makes itself
// non-dumpable, as the application does, unless "--dumpable" leaves it open to debuggers.
// Before it connects, "--openssl" loads OpenSSL's configuration (the one OPENSSL_CONF names, or
// the given file) and "--gtk" starts GTK on $DISPLAY, as the application does; the line
// "!dlopen <path>" loads a library later and prints "loaded" or "not loaded".
//
//   helper-test-client <service> [--validate] [--dumpable] [--openssl[=<file>]] [--gtk]

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "platform/foundation/PropertyListJSON.hpp"

#include <cstdio>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <iostream>
#include <openssl/crypto.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    bool validate = false, dumpable = false, openssl = false, gtk = false, known = argc >= 2;
    std::string opensslFile;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--validate") validate = true;
        else if (option == "--dumpable") dumpable = true;
        else if (option == "--openssl") openssl = true;
        else if (option.starts_with("--openssl=")) openssl = true, opensslFile = option.substr(10);
        else if (option == "--gtk") gtk = true;
        else known = false;
    }
    if (!known) {
        std::fprintf(stderr, "usage: helper-test-client <service> [--validate] [--dumpable] [--openssl[=<file>]] [--gtk]\n");
        return 2;
    }
    if (!dumpable) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (openssl) {
        OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new();
        if (!opensslFile.empty()) OPENSSL_INIT_set_config_filename(settings, opensslFile.c_str());
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, settings);
        OPENSSL_INIT_free(settings);
    }
    // The settings, which the application's first window takes, name the modules GTK loads.
    if (gtk && (!gtk_init_check(nullptr, nullptr) || !gtk_settings_get_default()))
        std::fprintf(stderr, "helper-test-client: GTK did not start\n");
    auto connection = corvantis::TamberlynIPCConnection::fromServiceName(argv[1], nullptr, validate);
    for (std::string line; std::getline(std::cin, line);) {
        if (line.starts_with("!dlopen ")) {
            std::printf("%s\n", ::dlopen(line.substr(8).c_str(), RTLD_NOW) ? "loaded" : "not loaded");
            std::fflush(stdout);
            continue;
        }
        auto space = line.find(' ');
        std::string command = line.substr(0, space);
        std::optional<corvantis::IPCDictionary> content;
        if (space != std::string::npos) {
            auto text = line.substr(space + 1);
            auto value = platform::propertyListFromJSONData(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            if (const auto* dictionary = value.asDictionary()) content = *dictionary;
        }
        auto reply = connection->send(command, content, true, 10);
        std::string out = "NONE";
        if (reply) {
            auto bytes = platform::jsonData(platform::PropertyList(*reply));
            out.assign(bytes.begin(), bytes.end());
        }
        std::printf("%s\n", out.c_str());
        std::fflush(stdout);
    }
    connection->disconnect();
    // The disconnect runs on the connection's queues; static destructors must not run under
    // them, so the program leaves the way the helper does.
    std::fflush(stdout);
    ::_exit(0);
}
