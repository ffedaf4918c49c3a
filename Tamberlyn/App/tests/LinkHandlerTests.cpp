// What "tamberlyn://" links ask for: their parts, the unsigned forms and the signed commands
// with keys and signatures made by openssl.
#include "Tamberlyn/App/LinkHandler.hpp"
#include "CorvantisCore/Core/DataEncodings.hpp"
#include "CorvantisCrypto/Certificates/Digest.hpp"
#include "tests/support/FoundationTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using namespace tamberlyn;
using Kind = LinkCommand::Kind;
using platform::test::readFile;
using platform::test::writeFile;

} // namespace

namespace tamberlyn {
// gtest finds this printer through argument-dependent lookup, which is why it sits in
// LinkCommand's own namespace and not in the unnamed one. An absent user or password prints as
// "-", and parameters appear as a count, so two commands that differ just in a parameter's text
// print alike.
void PrintTo(const LinkCommand& command, std::ostream* out)
{
    *out << "{kind " << static_cast<int>(command.kind) << ", name \"" << command.name << "\", user "
         << command.username.value_or("-") << ", password " << command.password.value_or("-") << ", " << command.parameters.size()
         << " parameters, error \"" << command.error << "\"}";
}
} // namespace tamberlyn

namespace {

// Builds an expected command. What a case leaves out stays empty or absent, so it also states that
// readLink must not have filled that field.
LinkCommand command(Kind kind, std::string name = {}, std::optional<std::string> user = {}, std::optional<std::string> pass = {},
                    std::vector<std::string> parameters = {}, std::string error = {})
{
    LinkCommand made;
    made.kind = kind;
    made.name = std::move(name);
    made.username = std::move(user);
    made.password = std::move(pass);
    made.parameters = std::move(parameters);
    made.error = std::move(error);
    return made;
}

// Leaves the key file unset; SignedLinks adds it in SetUp, once the key exists.
LinkContext linkContext(bool allowed, bool signedLinks)
{
    LinkContext context;
    context.allowURLControl = allowed;
    context.signedLinks = signedLinks;
    return context;
}

// Takes the bytes as they are, so text that is no UTF-8, such as "\xff\xfe/x", can be encoded for
// the refusal cases.
std::string b64(std::string_view text)
{
    return corvantis::base64URLSafeEncodedString(corvantis::Data(text.begin(), text.end()));
}

TEST(LinkComponents, SlashesEncodingAndTooFewParts)
{
    using Parts = std::vector<std::string>;
    // Absent parts mean the link was refused as a whole, which differs from parts handed back
    // undecoded.
    struct Case {
        std::string link;
        std::optional<Parts> parts;
    };
    const std::vector<Case> cases = {
        {"tamberlyn://connect/Office", Parts{"connect", "Office"}},
        {"tamberlyn://connect/Office/", Parts{"connect", "Office"}},
        {"tamberlyn:///connect/Office//", Parts{"connect", "Office"}},
        {"tamberlyn://connect/tamberlyn://Office", Parts{"connect", "Office"}},
        {"tamberlyn://connect/My%20Office/u/p/extra", Parts{"connect", "My%20Office", "u", "p", "extra"}},
        {"tamberlyn://connect", std::nullopt},
        {"tamberlyn://", std::nullopt},
        {"tamberlyn:////", std::nullopt},
        {"Tamberlyn://connect/Office", std::nullopt},
        {"openvpn://connect/Office", std::nullopt},
        {"tamberlyn://enc/" + b64("disconnect/Office"), Parts{"disconnect", "Office"}},
        {"tamberlyn://enc/" + b64("connect/a/b/c") + "/ignored", Parts{"connect", "a", "b", "c"}},
        // Not Base64, not UTF-8, or a decoded path of one part: the parts stay, or the link goes.
        {"tamberlyn://enc/@@@", Parts{"enc", "@@@"}},
        {"tamberlyn://enc/" + b64("\xff\xfe/x"), Parts{"enc", b64("\xff\xfe/x")}},
        {"tamberlyn://enc/%zz", Parts{"enc", "%zz"}},
        {"tamberlyn://enc/" + b64("connect"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(linkComponents(c.link), c.parts) << c.link;
}

TEST(LinkCommands, UnsignedFormsAndTheSwitch)
{
    const LinkContext on = linkContext(true, false);
    auto connect = [](std::string name, std::optional<std::string> user = {}, std::optional<std::string> pass = {}) {
        return command(Kind::connect, std::move(name), std::move(user), std::move(pass));
    };
    struct Case {
        std::string link;
        LinkCommand command;
    };
    // The link is split before its parts are decoded, so "al%2Fice" stays one part and becomes
    // "al/ice". A user counts only with a password behind it: "Office/alice" connects with
    // neither. An undecodable user is dropped while its password stays, but an undecodable name
    // voids the whole command.
    const std::vector<Case> cases = {
        {"tamberlyn://connect/My%20Office", connect("My Office")},
        {"tamberlyn://connect/Office/alice", connect("Office")},
        {"tamberlyn://connect/Office/al%2Fice/p%40ss/more", connect("Office", "al/ice", "p@ss")},
        {"tamberlyn://connect/Office/%zz/pass", connect("Office", std::nullopt, "pass")},
        {"tamberlyn://disconnect/Office/", command(Kind::disconnect, "Office")},
        {"tamberlyn://enc/" + b64("connect/Office/u/p"), connect("Office", "u", "p")},
        {"tamberlyn://connect/%zz", {}},
        {"tamberlyn://enc/@@@", {}},
        {"tamberlyn://open/Office", {}},
        // Without the customer edition a signed form is just an unknown action.
        {"tamberlyn://launch-explicit/connect/a/b/c/sig", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(readLink(c.link, on), c.command) << c.link;
    // A default context has to refuse links, and turning signed links on does not make up for the
    // switch being off.
    EXPECT_EQ(readLink("tamberlyn://connect/Office", LinkContext{}), LinkCommand{});
    EXPECT_EQ(readLink("tamberlyn://disconnect/Office", linkContext(false, true)), LinkCommand{});
}

// A key pair and signatures made with openssl, as a link's issuer makes them.
class SignedLinks : public ::testing::Test {
protected:
    // The order matters: the public half is derived from key.pem, which must exist by then.
    // other.pem gets no public half, as it just makes well-formed signatures by the wrong key. A
    // failed ASSERT here keeps gtest from running the test body.
    void SetUp() override
    {
        ASSERT_EQ(run("openssl genrsa -out " + path("key.pem") + " 2048"), 0);
        ASSERT_EQ(run("openssl rsa -in " + path("key.pem") + " -pubout -out " + path("uri_verify.pem")), 0);
        ASSERT_EQ(run("openssl genrsa -out " + path("other.pem") + " 2048"), 0);
        context.publicKeyFile = folder.path() / "uri_verify.pem";
    }
    std::string path(const std::string& name) const { return (folder.path() / name).string(); }
    // Returns the shell's status, 0 for success. openssl's messages are discarded, so a failure
    // shows up as a non-zero status alone.
    static int run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }
    // The signature of the command as the link carries it, URL-safe Base64.
    std::string sign(const std::string& command, const std::string& key = "key.pem")
    {
        // The files "command" and "sig" are overwritten by each call, so the signature is read
        // back into a string before returning. Several signatures can then be held side by side.
        writeFile(path("command"), command);
        EXPECT_EQ(run("openssl dgst -sha1 -sign " + path(key) + " -out " + path("sig") + " " + path("command")), 0);
        const std::string signature = readFile(path("sig"));
        return corvantis::base64URLSafeEncodedString(corvantis::Data(signature.begin(), signature.end()));
    }
    // A raw RSA block that ends in the command's SHA-1 but holds no DigestInfo, put through
    // the private key's raw operation (OpenSSL 3's "-sign" takes no unpadded input).
    std::string forge(const std::string& command)
    {
        const auto digest = corvantis::crypto::sha1Digest(std::span(reinterpret_cast<const std::uint8_t*>(command.data()), command.size()));
        // Raw RSA without padding takes a block as long as the modulus, and 2048 bits are 256
        // bytes. The layout is 00 01, then ff from index 2 to 234, 00 at 256 - 21 = 235, and the
        // 20 digest bytes from 236 to 255. A check that looked just at the block's tail would
        // accept it.
        std::string block(256, '\xff');
        block[0] = 0;
        block[1] = 1;
        block[256 - 21] = 0;
        std::copy(digest.begin(), digest.end(), block.end() - 20);
        writeFile(path("block"), block);
        EXPECT_EQ(run("openssl pkeyutl -decrypt -inkey " + path("key.pem") + " -pkeyopt rsa_padding_mode:none -in " + path("block") +
                      " -out " + path("sig")),
                  0);
        const std::string signature = readFile(path("sig"));
        return corvantis::base64URLSafeEncodedString(corvantis::Data(signature.begin(), signature.end()));
    }

    platform::test::TemporaryFolder folder;
    // Both switches are on and the key is valid after SetUp; tests copy this and change one thing
    // in the copy, so a refusal has a single cause.
    LinkContext context = linkContext(true, true);
};

TEST_F(SignedLinks, ValidCommandsAndEachFailure)
{
    // The signed text is what stands between the scheme and the last slash, with its percent
    // escapes still in place.
    const std::string connect = "launch-explicit/connect/My%20VPN/tun/vpn.example:1194";
    const std::string disconnect = "launch-explicit/disconnect/My%20VPN";
    const std::string good = sign(connect);
    const std::string goodDisconnect = sign(disconnect);
    const std::string other = sign(connect, "other.pem");
    const std::string forged = forge(connect);
    // An error command carries its message and nothing else, so a failed check must not leak a
    // name or parameters into the result.
    auto error = [](std::string line) { return command(Kind::error, {}, {}, {}, {}, std::move(line)); };
    const LinkCommand mismatch = error("Link error: Command did not match signature");
    struct Case {
        std::string link;
        LinkCommand command;
    };
    // A cut signature still decodes as Base64 and so counts as a mismatch, while "@@@" does not
    // decode and gets its own message. With the signature as the sole part after "launch-explicit"
    // the length is wrong. The last two cases are correctly signed but name no known form: they
    // give the empty command, not an error.
    const std::vector<Case> cases = {
        {"tamberlyn://" + connect + "/" + good,
         command(Kind::importLinked, {}, {}, {}, {"My VPN", "tun", "vpn.example:1194"})},
        {"tamberlyn://" + disconnect + "/" + goodDisconnect, command(Kind::disconnect, "My VPN")},
        {"tamberlyn://launch-explicit/connect/My%20VPN/tap/vpn.example:1194/" + good, mismatch},
        // Signed decoded, as an issuer might: the escapes are part of what is signed.
        {"tamberlyn://" + connect + "/" + sign("launch-explicit/connect/My VPN/tun/vpn.example:1194"), mismatch},
        {"tamberlyn://" + connect + "/" + good.substr(0, good.size() / 2), mismatch},
        {"tamberlyn://" + connect + "/" + other, mismatch},
        {"tamberlyn://" + connect + "/" + forged, mismatch},
        {"tamberlyn://" + connect + "/@@@", error("Link error: could not b64decode the signature")},
        {"tamberlyn://launch-explicit/" + good, error("Link error: Invalid length")},
        {"tamberlyn://other/command/" + sign("other/command"), {}},
        {"tamberlyn://launch-explicit/" + b64("x") + "/" + sign("launch-explicit/" + b64("x")), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(readLink(c.link, context), c.command) << c.link;

    // The link and its signature stay valid from here on and just the key file changes, so each
    // message is caused by the key alone.
    auto missing = context;
    missing.publicKeyFile = folder.path() / "none.pem";
    EXPECT_EQ(readLink("tamberlyn://" + connect + "/" + good, missing),
              error("Link error: Could not verify signature: public key not found"));
    // The file exists and has the PEM frame, but its contents are no key: this must be told apart
    // from a file that is not there.
    writeFile(path("bad.pem"), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    missing.publicKeyFile = folder.path() / "bad.pem";
    EXPECT_EQ(readLink("tamberlyn://" + connect + "/" + good, missing),
              error("Link error: Signature could not be verified, missing or invalid public key"));
    // An elliptic curve key loads as a proper public key but cannot check an RSA signature, which
    // leads to the third message.
    run("openssl ecparam -name prime256v1 -genkey -noout -out " + path("ec.pem"));
    run("openssl ec -in " + path("ec.pem") + " -pubout -out " + path("ec-public.pem"));
    missing.publicKeyFile = folder.path() / "ec-public.pem";
    EXPECT_EQ(readLink("tamberlyn://" + connect + "/" + good, missing),
              error("Link error: Signature could not be verified using the public key"));
    // The switch comes before the signature: even a valid link gives the empty command, without an
    // error to show.
    auto off = context;
    off.allowURLControl = false;
    EXPECT_EQ(readLink("tamberlyn://" + connect + "/" + good, off), LinkCommand{});
}

// A parameter's own "/" travels as "%2F": moving the boundaries between parameters afterwards,
// one way or the other, is a change to the command the signature does not cover.
TEST_F(SignedLinks, TheBoundariesBetweenParametersAreSigned)
{
    // Both texts decode to the same characters, "Office/tun/vpn.example" and so on. Joined has
    // five parameters and merged four, the first being "Office/tun". A signature over the decoded
    // text would fit both.
    const std::string joined = "launch-explicit/connect/Office/tun/vpn.example/alice/secret";
    const std::string merged = "launch-explicit/connect/Office%2Ftun/vpn.example/alice/secret";
    const std::string joinedSignature = sign(joined), mergedSignature = sign(merged);
    const LinkCommand mismatch = command(Kind::error, {}, {}, {}, {}, "Link error: Command did not match signature");
    struct Case {
        std::string link;
        LinkCommand command;
    };
    // Each signature fits its own spelling and no other: "%2f" means the same as "%2F" but is a
    // different byte, so it fails too. In an "enc" link the signature is checked against the text
    // that comes out of the Base64.
    const std::vector<Case> cases = {
        {"tamberlyn://" + joined + "/" + joinedSignature,
         command(Kind::importLinked, {}, {}, {}, {"Office", "tun", "vpn.example", "alice", "secret"})},
        {"tamberlyn://" + merged + "/" + mergedSignature,
         command(Kind::importLinked, {}, {}, {}, {"Office/tun", "vpn.example", "alice", "secret"})},
        {"tamberlyn://" + merged + "/" + joinedSignature, mismatch},
        {"tamberlyn://" + joined + "/" + mergedSignature, mismatch},
        {"tamberlyn://launch-explicit/connect/Office%2ftun/vpn.example/alice/secret/" + mergedSignature, mismatch},
        {"tamberlyn://enc/" + b64(merged + "/" + mergedSignature),
         command(Kind::importLinked, {}, {}, {}, {"Office/tun", "vpn.example", "alice", "secret"})},
        {"tamberlyn://enc/" + b64(joined + "/" + mergedSignature), mismatch},
    };
    for (const auto& c : cases) EXPECT_EQ(readLink(c.link, context), c.command) << c.link;
}

TEST(LinkForLog, ShowsNoCredentials)
{
    // The name may be logged, but what follows it is cut to "...", user included. For "enc" and
    // "launch-explicit" the cut comes right after the action, since the rest can hold credentials
    // in any position. A link of another scheme passes unchanged.
    EXPECT_EQ(linkForLog("tamberlyn://connect/Office"), "tamberlyn://connect/Office");
    EXPECT_EQ(linkForLog("tamberlyn://connect/Office/alice/secret"), "tamberlyn://connect/Office/...");
    EXPECT_EQ(linkForLog("tamberlyn://enc/Y29ubmVjdC9hL2IvYw"), "tamberlyn://enc/...");
    EXPECT_EQ(linkForLog("tamberlyn://launch-explicit/connect/a/b/c/d/secret/sig"), "tamberlyn://launch-explicit/...");
    EXPECT_EQ(linkForLog("openvpn://done"), "openvpn://done");
}

} // namespace
