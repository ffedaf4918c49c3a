// The firewall's status reply and the sign-in result page's URL.
#include "Tamberlyn/Importers/WatchguardReplies.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// Gives the same text to both readers and aborts when a provider name is longer than the input or
// a sign-in lacks its user or token.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto status = tamberlyn::readWatchguardStatus(text); status && status->idpName && status->idpName->size() > size)
        std::abort();
    // The host is fixed, so an input must name it to get this far.
    if (auto signIn = tamberlyn::readWatchguardSAMLResult(text, "fw.example")) {
        if (signIn->user.empty() || signIn->token.empty()) std::abort();
        (void)tamberlyn::watchguardDownloadURL("fw.example", "idp", *signIn);
    }
    return 0;
}
