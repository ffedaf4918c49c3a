#pragma once

// Identities made by the openssl program, as a user would make them, and imported with the
// keychain tool. The key files live in a folder of their own (not the session's home, which
// tests scan for key material) that is removed with the object.

#include <sys/wait.h>

#include <cstdint>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace platform::test {

inline std::string fileText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::uint8_t> fileBytes(const std::filesystem::path& file)
{
    std::string text = fileText(file);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Runs a shell command line, its standard input given; its exit status (-1 when it did not run).
inline int runWithInput(const std::string& command, const std::string& input)
{
    FILE* pipe = ::popen(command.c_str(), "w");
    if (!pipe)
        return -1;
    std::fwrite(input.data(), 1, input.size(), pipe);
    int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string outputOf(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    if (pipe)
        ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

inline std::filesystem::path keychainTool()
{
    return std::filesystem::path(TAMBERLYN_BINARY_DIR) / "platform/security/tamberlyn-keychain";
}

class IdentityFiles {
public:
    IdentityFiles()
    {
        char pattern[] = "/tmp/identity-files.XXXXXX";
        folder_ = ::mkdtemp(pattern);
    }
    ~IdentityFiles() { std::filesystem::remove_all(folder_); }
    IdentityFiles(const IdentityFiles&) = delete;
    IdentityFiles& operator=(const IdentityFiles&) = delete;

    struct Made {
        std::filesystem::path p12;
        std::filesystem::path certificatePem;
        std::filesystem::path publicKeyPem;
        std::vector<std::uint8_t> certificateDer;
        std::vector<std::uint8_t> privateKeyDer;  // PKCS#8
        std::string sha1;                          // upper-case hex, no colons
        std::string sha256;
    };

    // A self-signed certificate with an RSA ("rsa") or P-256 ("ec") key, in a PKCS#12 file
    // with that password. Empty paths when openssl failed.
    Made make(const std::string& name, const std::string& kind, const std::string& password)
    {
        Made made;
        auto base = folder_ / name;
        std::string key = (base.string() + ".key");
        std::string keyOption = kind == "ec" ? "-newkey ec -pkeyopt ec_paramgen_curve:P-256" : "-newkey rsa:2048";
        std::string quiet = " 2>/dev/null";
        std::string crt = base.string() + ".crt";
        if (std::system(("openssl req -x509 " + keyOption + " -nodes -keyout " + key + " -out " + crt + " -subj /CN=" +
                         name + " -days 2" + quiet)
                            .c_str()) != 0)
            return made;
        std::string p12 = base.string() + ".p12";
        if (runWithInput("openssl pkcs12 -export -in " + crt + " -inkey " + key + " -out " + p12 + " -passout stdin" + quiet,
                         password + "\n") != 0)
            return made;
        std::string der = base.string() + ".der";
        std::string pk8 = base.string() + ".pk8";
        std::string pub = base.string() + ".pub";
        if (std::system(("openssl x509 -in " + crt + " -outform DER -out " + der + quiet).c_str()) != 0 ||
            std::system(("openssl pkcs8 -topk8 -nocrypt -in " + key + " -outform DER -out " + pk8 + quiet).c_str()) != 0 ||
            std::system(("openssl pkey -in " + key + " -pubout -out " + pub + quiet).c_str()) != 0)
            return made;
        made.p12 = p12;
        made.certificatePem = crt;
        made.publicKeyPem = pub;
        made.certificateDer = fileBytes(der);
        made.privateKeyDer = fileBytes(pk8);
        made.sha1 = fingerprint(crt, "-sha1");
        made.sha256 = fingerprint(crt, "-sha256");
        return made;
    }

    const std::filesystem::path& folder() const { return folder_; }

    // The tool's exit status for importing the file with the password typed in.
    static int import(const Made& made, const std::string& password)
    {
        return runWithInput(keychainTool().string() + " import-identity " + made.p12.string() + " >/dev/null 2>&1",
                            password + "\n");
    }

    // Whether `openssl dgst -sha256 -verify` with the identity's public key accepts the
    // signature over the data (with openssl's -sigopt options, if any).
    bool opensslVerifies(const Made& made, const std::string& data, const std::vector<std::uint8_t>& signature,
                         const std::string& options = "") const
    {
        auto dataFile = folder_ / "data";
        auto signatureFile = folder_ / "signature";
        std::ofstream(dataFile, std::ios::binary) << data;
        std::ofstream(signatureFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(signature.data()), static_cast<std::streamsize>(signature.size()));
        return runWithInput("openssl dgst -sha256 -verify " + made.publicKeyPem.string() + " " + options +
                                " -signature " + signatureFile.string() + " " + dataFile.string() + " >/dev/null 2>&1",
                            "") == 0;
    }

private:
    static std::string fingerprint(const std::string& crt, const std::string& digest)
    {
        std::string line = outputOf("openssl x509 -in " + crt + " -noout -fingerprint " + digest);
        std::string hex;
        for (char c : line.substr(line.find('=') + 1)) {
            if (c != ':')
                hex += c;
        }
        return hex;
    }

    std::filesystem::path folder_;
};

} // namespace platform::test
