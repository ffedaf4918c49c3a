// URLs from configurations and servers (redirect locations): parse, print, parse again, resolve.

#include "platform/foundation/URL.hpp"

#include <cstdio>
#include <cstdlib>

using namespace platform;

namespace {

void check(bool ok, const char* what, const std::string& text)
{
    if (ok) return;
    std::fprintf(stderr, "%s: %s\n", what, text.c_str());
    std::abort();
}

void roundTrip(const URL& url)
{
    std::string text = url.string();
    auto again = URL::parse(text);
    check(again.has_value(), "printed URL does not parse", text);
    check(*again == url, "printed URL parses to another URL", text);
    (void)url.host();
    (void)url.user();
    (void)url.password();
    (void)url.path();
    (void)url.queryItems();
    (void)url.lastPathComponent();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // A base and a reference, split at the first newline.
    auto split = input.find('\n');
    std::string_view first = input.substr(0, split);
    auto url = URL::parse(first);
    if (url) roundTrip(*url);
    (void)percentDecode(first);
    // References are resolved against the URL of a request: absolute, with a host.
    if (split == std::string_view::npos || !url || !url->isAbsolute() || !url->hasAuthority()) return 0;
    std::string_view reference = input.substr(split + 1);
    if (auto resolved = url->resolved(reference)) {
        check(resolved->isAbsolute(), "resolved against an absolute base is relative", resolved->string());
        roundTrip(*resolved);
    }
    return 0;
}
