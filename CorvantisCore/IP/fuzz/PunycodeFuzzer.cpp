// Punycode labels and names from servers and configurations, both ways. Whatever encode gives
// fits a DNS label beside "xn--" and decodes back to the input.

#include "CorvantisCore/IP/Punycode.hpp"
#include "CorvantisCore/IP/UnicodeText.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using corvantis::Punycode;

namespace {

std::vector<std::string_view> labels(std::string_view name)
{
    std::vector<std::string_view> out;
    for (std::size_t start = 0; start <= name.size();) {
        auto end = std::min(name.find('.', start), name.size());
        if (end > start) out.push_back(name.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

[[noreturn]] void fail(const char* what, const std::string& text)
{
    std::fprintf(stderr, "%s: %s\n", what, text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const Punycode punycode;
    if (auto decoded = punycode.decode(text)) {
        auto encoded = punycode.encode(*decoded);
        if (encoded && !punycode.decode(*encoded)) fail("encoded label does not decode", *encoded);
    }
    if (auto encoded = punycode.encode(text)) {
        if (Punycode::ace.size() + encoded->size() > Punycode::maximumLabelLength)
            fail("encoded label is longer than DNS holds", *encoded);
        auto back = punycode.decode(*encoded);
        if (!back || *back != text) fail("encoded label does not decode to the input", *encoded);
    }
    if (auto name = punycode.encodeDomain(text)) {
        // Labels that need no encoding pass as they are; each one encoded fits beside "xn--" and
        // decodes to the lower-cased label.
        const auto given = labels(text), made = labels(*name);
        if (given.size() != made.size()) fail("encoded name has other labels", *name);
        for (std::size_t i = 0; i < given.size(); ++i) {
            if (given[i] == made[i]) continue;
            const auto lower = corvantis::unicode::lowercased(given[i]);
            if (made[i].substr(0, Punycode::ace.size()) != Punycode::ace ||
                made[i].size() > Punycode::maximumLabelLength || !lower ||
                punycode.decode(made[i].substr(Punycode::ace.size())) != *lower)
                fail("encoded label does not fit or decode", std::string(made[i]));
        }
    }
    (void)punycode.decodeDomain(text);
    return 0;
}
