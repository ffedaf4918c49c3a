// A REST reply's text as the challenge and enrolment handling read it.
#include "Tamberlyn/Importers/AccessServerReplies.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

// Feeds the fuzzer's bytes to the readers of challenges, error numbers and Base64, and on short
// inputs compares the first two with plain regular expressions. The readers run on input of
// whatever size, where a crash or a sanitizer report is the failure to find. A disagreement in the
// comparison calls abort, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto challenge = tamberlyn::findCRV1Challenge(text)) {
        (void)challenge->needsResponse();
        (void)tamberlyn::decodeCRV1Username(challenge->usernameBase64);
    }
    (void)tamberlyn::findMessageErrorCode(text);
    (void)tamberlyn::fromBase64(text);
    // On short texts the patterns alone, over the whole text, must give the same answers.
    if (size < 256) {
        static const std::regex crv1("<Message>CRV1:(.+?):(.+?):(.+?):(.+?)</Message>", std::regex::ECMAScript);
        static const std::regex code(R"(<Message>.*?\((\d+?)\)</Message>)", std::regex::ECMAScript);
        // The match results hold iterators into this string, so it has to stay a named object for
        // as long as m is read.
        const std::string whole(text);
        std::smatch m;
        auto challenge = tamberlyn::findCRV1Challenge(text);
        if (std::regex_search(whole, m, crv1) != challenge.has_value()) std::abort();
        if (challenge && (m[2].str() != challenge->stateID || m[3].str() != challenge->usernameBase64 ||
                          m[4].str() != challenge->challengeText))
            std::abort();
        const bool found = std::regex_search(whole, m, code);
        auto number = tamberlyn::findMessageErrorCode(text);
        if (number && (!found || std::stoll(m[1].str()) != *number)) std::abort();
        // The two may differ in one way: a number too large for the reader gives nothing while the
        // pattern still matches. With fewer than 18 digits a value fits in 64 bits, so there the
        // reader must answer.
        if (!number && found && m[1].str().size() < 18) std::abort();
    }
    return 0;
}
