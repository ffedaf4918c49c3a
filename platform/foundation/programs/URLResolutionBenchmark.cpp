// Time and result size of resolving long runs of "../" against a base URL, for sizes that
// double, so that the growth shows (linear work doubles the time). Run by hand:
//
//   url-resolution-benchmark [--megabytes 1]
#include "platform/foundation/URL.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    double megabytes = 1;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::atof(argv[i + 1]);
    const auto base = platform::URL::parse("https://vpn.example.com/a/b/c/d");
    if (!base) return 1;
    const auto largest = static_cast<std::size_t>(megabytes * 1024 * 1024);
    for (std::size_t size = largest / 8; size <= largest; size *= 2) {
        std::string reference;
        reference.reserve(size + 8);
        while (reference.size() + 3 <= size) reference += "../";
        reference += "x";
        const auto start = std::chrono::steady_clock::now();
        const auto resolved = base->resolved(reference);
        const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
        std::printf("%8zu bytes of \"../\": %8.2f ms, path %s\n", reference.size(), elapsed.count(),
                    resolved ? resolved->path().c_str() : "(none)");
    }
    return 0;
}
