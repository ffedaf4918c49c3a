// Software security keys for the tests: virtual keys behind libfido2's own device layer.
//
// Debian has no software authenticator and this kernel no uhid, so no hidraw key can be made.
// Instead a test lists keys with fido_dev_info_set entries whose I/O functions carry the
// 64-byte HID reports to a key of this library; opening, CTAPHID framing, CBOR and U2F stay
// libfido2's own code. libfido2's hidraw code is not under test.
//
//   test::SoftwareSecurityKey key({.name = "key-a"});
//   test::installSoftwareKeys({&key});            // the manifest lists it
//   fido_dev_t* device = fido_dev_new_with_info(entry); fido_dev_open_with_info(device); ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include <fido.h>

namespace tamberlyn::test {

using KeyBytes = std::vector<std::uint8_t>;

enum class SoftwareKeyAttestation { packedWithCertificate, packedSelf, fidoU2F, none };
enum class SoftwareKeyAlgorithm { es256 = -7, eddsa = -8, rs256 = -257 };

struct SoftwareKeyOptions {
    std::string name = "software-key";
    // Without it the key answers INIT without the CBOR capability: a U2F-only key.
    bool cbor = true;
    // getInfo's options; none leaves the option out.
    std::optional<bool> up = true;
    std::optional<bool> rk = false;
    std::optional<bool> uv;
    std::vector<std::string> extensions;
    SoftwareKeyAttestation attestation = SoftwareKeyAttestation::packedWithCertificate;
    // The signature counter's value before the next signature.
    std::uint32_t counter = 0;
    // When a touch arrives after a request asks for one; none: never.
    std::optional<std::chrono::milliseconds> touchDelay = std::chrono::milliseconds(0);
};

class SoftwareSecurityKey {
public:
    explicit SoftwareSecurityKey(SoftwareKeyOptions options = {});
    ~SoftwareSecurityKey();
    SoftwareSecurityKey(const SoftwareSecurityKey&) = delete;
    SoftwareSecurityKey& operator=(const SoftwareSecurityKey&) = delete;

    const std::string& path() const { return path_; }
    const SoftwareKeyOptions& options() const { return options_; }
    void setTouchDelay(std::optional<std::chrono::milliseconds> delay);
    void setCounter(std::uint32_t counter);

    // A credential the key knows: a U2F key handle or a CTAP2 credential id for the rp id's
    // hash (U2F: the application parameter); with a user id for CTAP2 when given.
    KeyBytes addCredential(const KeyBytes& rpIDHash, SoftwareKeyAlgorithm algorithm = SoftwareKeyAlgorithm::es256,
                           KeyBytes userID = {});
    // The credential's public key, DER SubjectPublicKeyInfo.
    KeyBytes publicKeyDER(const KeyBytes& credentialID) const;
    // The attestation certificate, DER.
    KeyBytes attestationCertificate() const;
    // What the key was asked, in order: "INIT", "CANCEL", "CBOR getInfo", "CBOR makeCredential",
    // "CBOR getAssertion", "MSG register", "MSG authenticate check-only" and so on.
    std::vector<std::string> calls() const;

    // libfido2's I/O functions for entries of this library's keys.
    static const fido_dev_io_t& io();

    struct Connection;
    struct Credential;
    struct State;

private:
    SoftwareKeyOptions options_;
    std::string path_;
    std::shared_ptr<State> state_;
};

// Lists exactly these keys through the security-key code's manifest seam; nothing restores
// libfido2's own listing.
void installSoftwareKeys(const std::vector<SoftwareSecurityKey*>& keys);
// The signal mask a device's reads wait under (ppoll), as libfido2's hidraw read waits under
// the mask of fido_dev_set_sigmask, which libfido2 1.12 takes only for its own hidraw read.
// The device must be open on a key of this library.
int setSoftwareKeySignalMask(fido_dev_t* device, const sigset_t& mask);
// A libfido2 device list holding exactly these keys, for tests that open keys themselves.
int softwareKeyManifest(const std::vector<SoftwareSecurityKey*>& keys, fido_dev_info_t* list, std::size_t capacity,
                        std::size_t* found);

} // namespace tamberlyn::test
