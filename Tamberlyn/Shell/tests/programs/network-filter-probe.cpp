// Runs NetworkFilter::enableFilter() from its bundle on a main loop, as the application would,
// with an authority that grants or denies ("grant" or "deny"), and prints "status <n>" when
// the filter has stopped or has spoken to the extension.

#include "Tamberlyn/Shell/MainBundle.hpp"
#include "Tamberlyn/Shell/NetworkFilter.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/security/Authorization.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

class Answering : public platform::AuthorizationAuthority {
public:
    explicit Answering(bool grant) : grant_(grant) {}
    bool checkAuthorization(const platform::AuthorizationSubject&, const std::string&, bool) override { return grant_; }

private:
    bool grant_;
};

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 2 || !tamberlyn::setMainBundleFromExecutable(platform::Bundle::executablePath())) {
        std::printf("usage: from a bundle, network-filter-probe grant|deny\n");
        return 2;
    }
    platform::setAuthorizationAuthority(std::make_shared<Answering>(std::string(argv[1]) == "grant"));
    auto filter = std::make_shared<tamberlyn::NetworkFilter>();
    filter->status = tamberlyn::NetworkFilter::Status::indeterminate;
    filter->enableFilter();
    // The channel's "test" runs on the main thread: once it is open the reply is printed.
    platform::RunLoop::main().runUntil(
        [&] { return filter->status == tamberlyn::NetworkFilter::Status::stopped || filter->ipcConnection; },
        std::chrono::seconds(20));
    std::cout << "status " << static_cast<int>(filter->status) << std::endl;
    // The connection's queues may still run; static destructors must not run under them.
    ::_exit(0);
}
