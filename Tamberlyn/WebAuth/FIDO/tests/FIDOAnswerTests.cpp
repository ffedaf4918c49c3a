// Answers built from real make-credential and get-assertion calls of libfido2 on software keys,
// checked against the layouts the server expects and python3-fido2's verifiers.
#include "Tamberlyn/WebAuth/FIDO/FIDORequest.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <openssl/evp.h>

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "Tamberlyn/WebAuth/FIDO/FIDODeviceManifest.hpp"
#include "Tamberlyn/WebAuth/FIDO/tests/softkey/SoftwareSecurityKey.hpp"
#include "platform/foundation/Base64.hpp"

namespace tamberlyn {
namespace {

using nlohmann::json;
using test::SoftwareKeyAttestation;
using test::SoftwareKeyOptions;
using test::SoftwareSecurityKey;

// The web origin and the U2F application id share scheme and host. The WebAuthn tests use the
// relying party id example.com, a parent domain of this host.
const std::string origin = "https://vpn.example.com";
const std::string appID = "https://vpn.example.com/app-id.json";

// The buffer gets its 32 bytes before the call, because EVP_Digest writes a SHA-256 digest into it
// and cannot grow it.
FIDOBytes sha256(const FIDOBytes& data)
{
    FIDOBytes out(32);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}
FIDOBytes bytes(std::string_view text) { return FIDOBytes(text.begin(), text.end()); }
std::string url64(const FIDOBytes& data) { return corvantis::base64URLSafeEncodedString(data); }
// Throws when the member is not a string or does not decode, so a malformed answer ends the test
// here and is not compared as empty bytes.
FIDOBytes fromURL64(const json& value) { return corvantis::fromBase64URLSafeEncoded(value.get<std::string>()).value(); }

// The request as a whole travels in platform::base64Encode's form, while the binary members inside
// it use the URL-safe alphabet of url64. The two are not interchangeable.
std::string encoded(const json& object)
{
    const auto text = object.dump();
    return platform::base64Encode(bytes(text));
}

// Debian's python3 with python3-fido2 (not whatever python3 comes first on the path): the
// script's standard output, and whether it exited 0.
struct PythonResult {
    // Stays false when the process cannot be started, so a machine without the interpreter fails
    // the test and does not pass it unnoticed.
    bool ok = false;
    std::string output;
};
// Runs one script to its end and returns what it printed. The process id in the file name keeps
// test processes running side by side apart; calls within one process reuse the name and so must
// not overlap.
PythonResult python(const std::string& script, const std::vector<std::string>& arguments)
{
    const std::string path = testing::TempDir() + "fido-verify-" + std::to_string(getpid()) + ".py";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the interpreter reads it.
    std::ofstream(path) << script;
    std::string command = "/usr/bin/python3 " + path;
    for (const auto& argument : arguments) command += " '" + argument + "'"; // Base64url: no quotes inside
    // Joins the error stream to the output, so a Python traceback appears in the failure message
    // of the expectation that prints it.
    command += " 2>&1";
    PythonResult result;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        // fread returns 0 at the end of the output, which ends the loop; a short last block is
        // appended with its real length n.
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
        // pclose gives the wait status, which is 0 only for a normal exit with code 0. An
        // exception in the script exits with 1 and so gives a nonzero status.
        result.ok = pclose(pipe) == 0;
    }
    std::remove(path.c_str());
    return result;
}

// Put before each script. It names the URL-safe decoder d, and the scripts read their arguments
// from sys.argv[1] on, since sys.argv[0] is the script path.
const char* pythonPrelude = R"(import sys
from fido2.utils import websafe_decode as d
)";

// One software key, listed through the manifest seam and opened as libfido2 opens any key.
class SoftwareKeyTest : public ::testing::Test {
protected:
    // FIDO_DEBUG in the environment turns libfido2's log on.
    static void SetUpTestSuite() { fido_init(0); }

    // Fatal assertions leave only this method and not the test that called it, so the tests wrap
    // the call in ASSERT_NO_FATAL_FAILURE. Otherwise they would go on with a null device_.
    void open(SoftwareKeyOptions options)
    {
        key_ = std::make_unique<SoftwareSecurityKey>(options);
        test::installSoftwareKeys({key_.get()});
        // The size 4 is used three times: here, as the limit for the manifest, and in TearDown,
        // where fido_dev_info_free must get the same count.
        list_ = fido_dev_info_new(4);
        std::size_t found = 0;
        ASSERT_EQ(fidoDeviceManifest(list_, 4, &found), FIDO_OK);
        ASSERT_EQ(found, 1u);
        device_ = fido_dev_new_with_info(fido_dev_info_ptr(list_, 0));
        ASSERT_TRUE(device_);
        ASSERT_EQ(fido_dev_open_with_info(device_), FIDO_OK);
        // A key without CBOR must come up as a U2F device, as this decides which protocol libfido2
        // speaks in the calls that follow.
        EXPECT_EQ(fido_dev_is_fido2(device_), options.cbor);
    }

    // Runs after each test and also between the rounds of the format test, so it must bear being
    // called twice. The libfido2 free functions set the pointers to null and accept null, which
    // makes the second run do nothing. The key goes last, since the open handle talks to it and
    // the manifest was given its raw pointer.
    void TearDown() override
    {
        // open can stop before device_ is set, and there is then no handle to close.
        if (device_) {
            fido_dev_close(device_);
            fido_dev_free(&device_);
        }
        fido_cred_free(&credential_);
        fido_assert_free(&assertion_);
        fido_dev_info_free(&list_, 4);
        setFIDODeviceManifest(nullptr);
        key_.reset();
    }

    // Leaves the attested credential in credential_ for the response builders and returns
    // libfido2's code for the caller to check. The key signs the hash of the same client data that
    // the answer later carries, which is why the verifiers can recompute it. For U2F, rp is the
    // application id.
    int makeCredential(FIDORequest& request, const std::string& rp, int type = COSE_ES256, bool resident = false)
    {
        credential_ = fido_cred_new();
        const auto hash = sha256(*request.clientData());
        const FIDOBytes userID = {1, 2, 3, 4};
        EXPECT_EQ(fido_cred_set_type(credential_, type), FIDO_OK);
        EXPECT_EQ(fido_cred_set_clientdata_hash(credential_, hash.data(), hash.size()), FIDO_OK);
        EXPECT_EQ(fido_cred_set_rp(credential_, rp.c_str(), nullptr), FIDO_OK);
        EXPECT_EQ(fido_cred_set_user(credential_, userID.data(), userID.size(), "user", nullptr, nullptr), FIDO_OK);
        // Without resident the option is left unset and not set to false, so the key applies its
        // own default.
        if (resident) EXPECT_EQ(fido_cred_set_rk(credential_, FIDO_OPT_TRUE), FIDO_OK);
        return fido_dev_make_cred(device_, credential_, nullptr);
    }

    // Leaves the result in assertion_ and returns libfido2's code. An empty allowed list makes the
    // key look for a discoverable credential of the relying party.
    int getAssertion(FIDORequest& request, const std::string& rp, const std::vector<FIDOBytes>& allowed)
    {
        // Overwrites the pointer without freeing an earlier assertion, so a test that calls this
        // twice has to free the first one in between.
        assertion_ = fido_assert_new();
        const auto hash = sha256(*request.clientData());
        EXPECT_EQ(fido_assert_set_clientdata_hash(assertion_, hash.data(), hash.size()), FIDO_OK);
        EXPECT_EQ(fido_assert_set_rp(assertion_, rp.c_str()), FIDO_OK);
        for (const auto& id : allowed) EXPECT_EQ(fido_assert_allow_cred(assertion_, id.data(), id.size()), FIDO_OK);
        return fido_dev_get_assert(device_, assertion_, nullptr);
    }

    std::unique_ptr<SoftwareSecurityKey> key_;
    // The raw pointers start as null so that TearDown can run after an open that stopped halfway.
    fido_dev_info_t* list_ = nullptr;
    fido_dev_t* device_ = nullptr;
    fido_cred_t* credential_ = nullptr;
    fido_assert_t* assertion_ = nullptr;
};

// The registration form. The sign test adds a keyHandle member to the same object.
json u2fRequest() { return {{"version", "U2F_V2"}, {"challenge", "q83vEjRWeJA"}, {"appId", appID}}; }

// The algorithm -7 is es256, matching the COSE_ES256 default of makeCredential; the two must
// change together, as the helper does not read the algorithm from the request.
json creationRequest()
{
    return {{"rp", {{"id", "example.com"}, {"name", "Example"}}},
            {"user", {{"id", "AQIDBA"}, {"name", "user"}, {"displayName", "User"}}},
            {"challenge", "q83vEjRWeJA"},
            {"pubKeyCredParams", json::array({{{"type", "public-key"}, {"alg", -7}}})}};
}

TEST_F(SoftwareKeyTest, U2FRegistrationDataIsTheRawRegistrationMessage)
{
    ASSERT_NO_FATAL_FAILURE(open({.name = "u2f-only", .cbor = false}));
    const auto request = FIDORegistrationRequest::create(FIDOMode::u2f, encoded(u2fRequest()), origin, "user");
    ASSERT_TRUE(request);
    // U2F has no relying party id: the application id takes its place, and its hash is what the
    // key signs.
    ASSERT_EQ(makeCredential(*request, appID), FIDO_OK);

    const auto answer = request->u2fResponse(credential_);
    ASSERT_EQ(answer.status, FIDOStatus::ok);
    const auto object = json::parse(*answer.json);
    EXPECT_EQ(object.size(), 2u);
    const auto data = fromURL64(object["registrationData"]);
    EXPECT_EQ(fromURL64(object["clientData"]), *request->clientData());

    const FIDOBytes publicKey(fido_cred_pubkey_ptr(credential_), fido_cred_pubkey_ptr(credential_) + fido_cred_pubkey_len(credential_));
    const FIDOBytes id(fido_cred_id_ptr(credential_), fido_cred_id_ptr(credential_) + fido_cred_id_len(credential_));
    const auto certificate = key_->attestationCertificate();
    // libfido2 hands out the point as x and y of 32 bytes each, without the leading 0x04 that the
    // raw message has at index 1.
    ASSERT_EQ(publicKey.size(), 64u);
    // Guards the iterator arithmetic below. The fixed part is 1 reserved byte, 65 bytes of point
    // and 1 length byte, 67 in all; being strictly greater leaves at least one byte for the
    // signature.
    ASSERT_GT(data.size(), 67 + id.size() + certificate.size());
    EXPECT_EQ(data[0], 0x05);
    EXPECT_EQ(data[1], 0x04);
    EXPECT_EQ(FIDOBytes(data.begin() + 2, data.begin() + 66), publicKey);
    // The handle length is a single byte, so the handle starts at 67. With a 64-byte handle the
    // certificate would start at 131.
    EXPECT_EQ(data[66], id.size());
    EXPECT_EQ(FIDOBytes(data.begin() + 67, data.begin() + 67 + static_cast<long>(id.size())), id);
    const auto certificateAt = data.begin() + 67 + static_cast<long>(id.size());
    EXPECT_EQ(FIDOBytes(certificateAt, certificateAt + static_cast<long>(certificate.size())), certificate);
    const FIDOBytes signature(fido_cred_sig_ptr(credential_), fido_cred_sig_ptr(credential_) + fido_cred_sig_len(credential_));
    // The signature has no length of its own: it is whatever follows the certificate, so a stray
    // trailing byte would fail this comparison.
    EXPECT_EQ(FIDOBytes(certificateAt + static_cast<long>(certificate.size()), data.end()), signature);

    EXPECT_STREQ(fido_cred_fmt(credential_), "fido-u2f");
    EXPECT_EQ(fido_cred_verify(credential_), FIDO_OK);
    // A second implementation parses the message and checks the signature against the hashes of
    // the application id and the client data, in that order. It raises on a mismatch, which turns
    // ok to false.
    const auto verified = python(std::string(pythonPrelude) + R"(
from fido2.ctap1 import RegistrationData
RegistrationData(d(sys.argv[1])).verify(d(sys.argv[2]), d(sys.argv[3]))
)", {url64(data), url64(sha256(bytes(appID))), url64(sha256(*request->clientData()))});
    EXPECT_TRUE(verified.ok) << verified.output;
    EXPECT_EQ(key_->calls().front(), "INIT");
}

TEST_F(SoftwareKeyTest, U2FSignAnswerCarriesTheCounterAndVerifies)
{
    ASSERT_NO_FATAL_FAILURE(open({.name = "u2f-only", .cbor = false}));
    const auto handle = key_->addCredential(sha256(bytes(appID)));
    // A known counter makes the signature data predictable: 5 must come back as the four
    // big-endian bytes 00 00 00 05, after the presence byte 01.
    key_->setCounter(5);
    auto object = u2fRequest();
    object["keyHandle"] = url64(handle);
    const auto request = FIDOAuthenticationRequest::create(FIDOMode::u2f, encoded(object), origin, "user");
    ASSERT_TRUE(request);
    ASSERT_EQ(getAssertion(*request, appID, request->keyHandles), FIDO_OK);

    const auto answer = request->u2fResponse(assertion_, handle);
    ASSERT_EQ(answer.status, FIDOStatus::ok);
    const auto reply = json::parse(*answer.json);
    EXPECT_EQ(fromURL64(reply["keyHandle"]), handle);
    EXPECT_EQ(fromURL64(reply["clientData"]), *request->clientData());
    const auto signatureData = fromURL64(reply["signatureData"]);
    ASSERT_GT(signatureData.size(), 5u);
    EXPECT_EQ(FIDOBytes(signatureData.begin(), signatureData.begin() + 5), (FIDOBytes{0x01, 0x00, 0x00, 0x00, 0x05}));

    // The uncompressed point ends the DER key, so its last 65 bytes, 0x04 and two coordinates of
    // 32, are the form the Python verifier takes.
    const auto publicKey = key_->publicKeyDER(handle);
    const auto verified = python(std::string(pythonPrelude) + R"(
from fido2.ctap1 import SignatureData
SignatureData(d(sys.argv[1])).verify(d(sys.argv[2]), d(sys.argv[3]), d(sys.argv[4]))
)", {url64(signatureData), url64(sha256(bytes(appID))), url64(sha256(*request->clientData())),
     url64(FIDOBytes(publicKey.end() - 65, publicKey.end()))});
    EXPECT_TRUE(verified.ok) << verified.output;
    const auto calls = key_->calls();
    // libfido2 first asks a U2F key whether it knows the handle, without a touch, and only then
    // requests the signature.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "MSG authenticate check-only"), calls.end());
}

TEST_F(SoftwareKeyTest, WebAuthnAttestationObjectsByFormat)
{
    // One attestation style on one protocol. The statement names must be listed in sorted order,
    // because the script prints them sorted and the texts are compared whole.
    struct Case {
        SoftwareKeyAttestation attestation;
        bool cbor;
        std::string format; // empty: no attestation object
        std::vector<std::string> statement;
    };
    // Formats with a certificate give an attestation object, also when a U2F-only key answers a
    // WebAuthn request. Self attestation and none carry no certificate, and the expected answer is
    // authenticationError.
    const Case cases[] = {
        {SoftwareKeyAttestation::packedWithCertificate, true, "packed", {"alg", "sig", "x5c"}},
        {SoftwareKeyAttestation::fidoU2F, true, "fido-u2f", {"sig", "x5c"}},
        {SoftwareKeyAttestation::fidoU2F, false, "fido-u2f", {"sig", "x5c"}},
        {SoftwareKeyAttestation::packedSelf, true, "", {}},
        {SoftwareKeyAttestation::none, true, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.attestation)) + (c.cbor ? " CTAP2" : " U2F"));
        ASSERT_NO_FATAL_FAILURE(open({.name = "attesting", .cbor = c.cbor, .attestation = c.attestation}));
        const auto request = FIDORegistrationRequest::create(FIDOMode::fido2, encoded(creationRequest()), origin, "user");
        ASSERT_TRUE(request);
        ASSERT_EQ(makeCredential(*request, "example.com"), FIDO_OK);
        const auto answer = request->webAuthnResponse(credential_);
        if (c.format.empty()) {
            EXPECT_EQ(answer, FIDOResponse::failure(FIDOStatus::authenticationError));
        } else {
            ASSERT_EQ(answer.status, FIDOStatus::ok);
            const auto reply = json::parse(*answer.json);
            EXPECT_EQ(reply.size(), 2u);
            EXPECT_EQ(fromURL64(reply["clientDataJSON"]), *request->clientData());
            // The parser reads the object; the fido-u2f statement also verifies over the authenticator data.
            const auto parsed = python(std::string(pythonPrelude) + R"(
from fido2.ctap2 import AttestationObject
from fido2.attestation import FidoU2FAttestation
o = AttestationObject(d(sys.argv[1]))
if o.fmt == "fido-u2f":
    FidoU2FAttestation().verify(o.att_statement, o.auth_data, d(sys.argv[2]))
print(o.fmt, " ".join(sorted(o.att_statement)), o.auth_data.rp_id_hash.hex(),
      o.att_statement.get("alg", ""), len(o.att_statement["x5c"]))
)", {reply["attestationObject"].get<std::string>(), url64(sha256(*request->clientData()))});
            ASSERT_TRUE(parsed.ok) << parsed.output;
            std::string statement;
            for (const auto& name : c.statement) statement += (statement.empty() ? "" : " ") + name;
            // Python's hex() prints lower case, so the expected hash is brought to lower case
            // before the outputs are compared.
            const auto rpHash = corvantis::hexString(sha256(bytes("example.com")));
            std::string lower(rpHash.size(), ' ');
            std::transform(rpHash.begin(), rpHash.end(), lower.begin(), ::tolower);
            // For packed the line reads "packed alg sig x5c", the hash, then "-7 1", the last
            // being the number of certificates. For fido-u2f the algorithm is empty, but print
            // still puts a separator on each side of it, hence two spaces before the 1.
            EXPECT_EQ(parsed.output, c.format + " " + statement + " " + lower + " " + (c.format == "packed" ? "-7" : "") + " 1\n");
        }
        // Releases this round's key, handle and credential before open assigns new ones over them.
        TearDown();
    }
}

TEST_F(SoftwareKeyTest, WebAuthnSignAnswerHasAUserHandleOnlyWithAUserID)
{
    ASSERT_NO_FATAL_FAILURE(open({.name = "ctap2"}));
    const auto rpHash = sha256(bytes("example.com"));
    const auto plain = key_->addCredential(rpHash);
    const FIDOBytes userID = {9, 8, 7};
    // This credential has a user id and the plain one has none; both belong to the same relying
    // party, so the allow list decides which one answers.
    key_->addCredential(rpHash, test::SoftwareKeyAlgorithm::es256, userID);
    struct Case {
        const char* name;
        std::vector<FIDOBytes> allowed;
        std::optional<FIDOBytes> userHandle;
    };
    // Naming the plain credential must give no userHandle. The empty list leaves the choice to the
    // key, which finds the discoverable credential and returns its user id 9, 8, 7.
    const Case cases[] = {{"allowed credential without user", {plain}, std::nullopt},
                          {"discoverable credential", {}, userID}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json object = {{"challenge", "q83vEjRWeJA"}, {"rpId", "example.com"}};
        const auto request = FIDOAuthenticationRequest::create(FIDOMode::fido2, encoded(object), origin, "user");
        ASSERT_TRUE(request);
        ASSERT_EQ(getAssertion(*request, "example.com", c.allowed), FIDO_OK);
        // Read from the assertion and not from the case, as the second case has no allowed id to
        // take it from.
        const FIDOBytes id(fido_assert_id_ptr(assertion_, 0), fido_assert_id_ptr(assertion_, 0) + fido_assert_id_len(assertion_, 0));
        const auto answer = request->webAuthnResponse(assertion_, id);
        // The answer already holds its text, so the assertion can go now, before the next round's
        // getAssertion replaces the pointer.
        fido_assert_free(&assertion_);
        ASSERT_EQ(answer.status, FIDOStatus::ok);
        const auto reply = json::parse(*answer.json);
        EXPECT_EQ(fromURL64(reply["id"]), id);
        const auto& response = reply["response"];
        EXPECT_EQ(response.contains("userHandle"), c.userHandle.has_value());
        if (c.userHandle) EXPECT_EQ(fromURL64(response["userHandle"]), *c.userHandle);
        const auto authenticatorData = fromURL64(response["authenticatorData"]);
        // 32 bytes of relying party hash, 1 of flags and 4 of counter make 37. A longer value
        // would mean attested credential data or extensions, which this assertion does not ask
        // for.
        ASSERT_EQ(authenticatorData.size(), 37u);
        EXPECT_EQ(FIDOBytes(authenticatorData.begin(), authenticatorData.begin() + 32), rpHash);
        EXPECT_EQ(fromURL64(response["clientDataJSON"]), *request->clientData());
        EXPECT_FALSE(fromURL64(response["signature"]).empty());
    }
}

} // namespace
} // namespace tamberlyn
