// The ifconfig and route commands the adapter builds from the environment openvpn gives its up,
// route-up and down hooks (values the server pushed among them), one NAME=value a line; other
// lines are "redirect-gateway" options. Each command built goes through the shim that carries
// it out, as far as its argument reader.

#include "platform/net/IfconfigCommand.hpp"
#include "platform/net/RouteCommand.hpp"
#include "platform/openvpn/BSDNetworkCommands.hpp"
#include "platform/openvpn/ConfigurationWords.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

using namespace platform;

namespace {

void readByShim(const CommandWords& words)
{
    if (words.size() < 2 || words[1].empty()) {
        std::fprintf(stderr, "command without arguments: %s\n", joinConfigurationWords(words).c_str());
        std::abort();
    }
    (void)joinConfigurationWords(words);
    const std::vector<std::string> arguments(words.begin() + 1, words.end());
    if (words[0] == "/sbin/route") {
        (void)parseRouteArguments(arguments);
    } else if (words[0] == "/sbin/ifconfig") {
        (void)parseIfconfigArguments(arguments);
    } else {
        std::fprintf(stderr, "command for another program: %s\n", words[0].c_str());
        std::abort();
    }
}

void readAll(const std::vector<CommandWords>& commands)
{
    for (const auto& words : commands) readByShim(words);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    ScriptEnvironment environment;
    RedirectGateway redirect;
    for (std::size_t start = 0; start <= input.size();) {
        auto end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const auto line = input.substr(start, end - start);
        if (auto equals = line.find('='); equals != std::string_view::npos)
            environment[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
        else
            redirect.add(splitConfigurationWords(line));
        start = end + 1;
    }
    readAll(interfaceCommands(environment));
    readAll(interfaceRouteCommands(environment, false));
    readAll(routeCommands(environment, true));
    readAll(routeCommands(environment, false));
    std::string note;
    readAll(redirectGatewayCommands(environment, redirect, note));
    return 0;
}
