// Compress and inflate speed of the security-key requests' gzip code, and the time a hostile
// request takes to blow up: a 64 KiB member that inflates to 64 MiB.
#include "Tamberlyn/Shell/Gzip.hpp"

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Text-like input: words from a small vocabulary, as JSON requests are.
Bytes textLike(std::size_t size)
{
    static const char* words[] = {"challenge", "version", "U2F_V2", "appId", "keyHandle", "https://", "\":\"", "{", "}"};
    std::mt19937 generator(1);
    Bytes out;
    while (out.size() < size) {
        const std::string word = words[generator() % 9];
        out.insert(out.end(), word.begin(), word.end());
    }
    out.resize(size);
    return out;
}

template <typename Function> double seconds(int rounds, Function function)
{
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) function();
    return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

void report(const char* what, std::size_t bytes, double perRound)
{
    std::printf("%-36s %10zu bytes %10.3f ms %10.1f MB/s\n", what, bytes, perRound * 1e3, bytes / perRound / 1e6);
}

} // namespace

int main()
{
    for (const std::size_t size : {std::size_t(1024), std::size_t(64 << 10), std::size_t(1 << 20)}) {
        const auto input = textLike(size);
        const auto compressed = *tamberlyn::gzipCompress(input);
        const int rounds = size < (64 << 10) ? 2000 : 20;
        const std::string name = std::to_string(size) + " bytes of text";
        report(("compress " + name).c_str(), size, seconds(rounds, [&] { (void)tamberlyn::gzipCompress(input); }));
        report(("inflate " + name).c_str(), size, seconds(rounds, [&] { (void)tamberlyn::gzipDecompress(compressed); }));
    }
    // 64 MiB of zeros compress to about 64 KiB.
    const Bytes zeros(64u << 20, 0);
    const auto bomb = *tamberlyn::gzipCompress(zeros);
    std::printf("a %zu-byte member inflates to %zu bytes\n", bomb.size(), zeros.size());
    report("inflate it", zeros.size(), seconds(3, [&] { (void)tamberlyn::gzipDecompress(bomb); }));
    report("inflate it with a 1 MiB limit", 1 << 20, seconds(3, [&] { (void)tamberlyn::gzipDecompress(bomb, 1 << 20); }));
    return 0;
}
