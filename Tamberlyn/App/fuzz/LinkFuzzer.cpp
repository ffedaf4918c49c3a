// Links as another program hands them: any bytes give a command or nothing, and a linked
// connection's parameters give a configuration or nothing. Signed links are checked against a
// key of the fuzzer's own, so that they reach the signature check (the corpus's "signed-escaped-
// slash" is signed with its private half and goes on to the parameters).
#include "Tamberlyn/App/LinkHandler.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* publicKey = "-----BEGIN PUBLIC KEY-----\n"
                                  "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC+ap2EPRO5+WzV4k+PyI1+ijQ/\n"
                                  "ZfKkLMSzEabjPHwJoX8LZl4BEEv0ujfBaU7O6FeNdPpzOhss6/LyImYLfdrAqWyO\n"
                                  "w7F0dBLiYl4fZoRheDDT4rN9LAHKwjSuIGfGOr+CETNzCKwKWQgSlqNsu0akqD2b\n"
                                  "OQBtSkZWQcyRGTbSXwIDAQAB\n"
                                  "-----END PUBLIC KEY-----\n";

std::string& keyFile()
{
    static std::string path;
    return path;
}

void removeKeyFile() { ::unlink(keyFile().c_str()); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/link-fuzzer-key.XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) return 0;
    keyFile() = pattern;
    std::atexit(removeKeyFile);
    const std::string text = publicKey;
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        removeKeyFile();
        keyFile().clear();
    }
    ::close(fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = "tamberlyn://" + std::string(reinterpret_cast<const char*>(data), size);
    (void)tamberlyn::linkComponents(text);
    (void)tamberlyn::linkForLog(text);
    tamberlyn::LinkContext context;
    context.allowURLControl = true;
    context.signedLinks = true;
    context.publicKeyFile = keyFile().empty() ? "/nonexistent/uri_verify.pem" : keyFile();
    (void)tamberlyn::readLink(text, context);
    // The parts as a linked connection's parameters.
    if (auto parts = tamberlyn::linkComponents(text)) (void)tamberlyn::VPNConnectionManager::linkedConfiguration(*parts);
    return 0;
}
