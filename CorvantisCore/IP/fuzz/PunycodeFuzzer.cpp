// Punycode labels and names from servers and configurations, both ways. Whatever encode gives
// fits a DNS label beside "xn--" and decodes back to the input.

#include "CorvantisCore/IP/Punycode.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using corvantis::Punycode;

namespace {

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
        // Labels that needed no encoding pass as they are; every "xn--" label made must fit.
        std::string_view rest = *name;
        while (!rest.empty()) {
            auto label = rest.substr(0, rest.find('.'));
            if (label.substr(0, Punycode::ace.size()) == Punycode::ace && label.size() > Punycode::maximumLabelLength)
                fail("encoded name holds a label longer than DNS holds", *name);
            rest.remove_prefix(std::min(rest.size(), label.size() + 1));
        }
        if (!punycode.decodeDomain(*name)) fail("encoded name does not decode", *name);
    }
    (void)punycode.decodeDomain(text);
    return 0;
}
