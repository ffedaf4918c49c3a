// The firewall's status reply, the sign-in result, the download address and the configuration
// made from an archive's members.
#include "Tamberlyn/Importers/WatchguardReplies.hpp"

#include <gtest/gtest.h>

namespace {

using tamberlyn::WatchguardSignIn;

TEST(WatchguardStatusReply, ReadsTheFirstChildrenOfResp)
{
    // When readable is false the reader gives no value, and the other two fields are not looked
    // at.
    struct Case {
        const char* body;
        bool readable;
        bool enabled;
        std::optional<std::string> idp;
    };
    // Only the exact text "1" enables the sign-in: "true" and " 1" can be read but leave it off.
    // An empty name element gives an empty string, a missing one gives no value. Another root
    // element or a cut-off document makes the whole reply unreadable.
    const Case cases[] = {
        {"<resp><saml_enabled>1</saml_enabled><saml_idp_name>Okta</saml_idp_name></resp>", true, true, "Okta"},
        {"<?xml version=\"1.0\"?>\n<resp>\n <saml_enabled>1</saml_enabled>\n <saml_idp_name>A&amp;B</saml_idp_name>\n</resp>",
         true, true, "A&B"},
        {"<resp><saml_enabled>true</saml_enabled><saml_idp_name>Okta</saml_idp_name></resp>", true, false, "Okta"},
        {"<resp><saml_enabled> 1</saml_enabled></resp>", true, false, std::nullopt},
        {"<resp><saml_enabled>1</saml_enabled><saml_idp_name/></resp>", true, true, ""},
        {"<resp><saml_enabled>1</saml_enabled><saml_enabled>0</saml_enabled>"
         "<saml_idp_name>first</saml_idp_name><saml_idp_name>second</saml_idp_name></resp>",
         true, true, "first"},
        // Only direct children count.
        {"<resp><x><saml_enabled>1</saml_enabled></x></resp>", true, false, std::nullopt},
        {"<resp/>", true, false, std::nullopt},
        {"<response><saml_enabled>1</saml_enabled></response>", false, false, std::nullopt},
        {"<resp><saml_enabled>1</saml_enabled>", false, false, std::nullopt},
        {"not xml", false, false, std::nullopt},
        {"", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto status = tamberlyn::readWatchguardStatus(c.body);
        ASSERT_EQ(status.has_value(), c.readable);
        // An expected refusal ends the round here, since there is no status to compare.
        if (!status) continue;
        EXPECT_EQ(status->samlEnabled, c.enabled);
        EXPECT_EQ(status->idpName, c.idp);
    }
}

TEST(WatchguardSAMLResult, AcceptsOnlyASuccessOnTheSignInHost)
{
    // Scheme, host and path must all match this page; the entries near the end of the table change
    // one of them at a time.
    const std::string page = "https://fw.example/sslvpn_success.shtml";
    struct Case {
        std::string url;
        // Both are set or neither is: a case without a user expects a refusal.
        std::optional<std::string> user, token;
    };
    // The first value of a repeated key counts, so a later "result=fail" changes nothing, and the
    // order of the keys is free. Values are decoded, so "a%2Bb%26c%3Dd" becomes "a+b&c=d". The
    // word "none" in any mix of cases counts as no user or no token, as do a missing and an empty
    // value.
    const Case cases[] = {
        {page + "?result=success&user=alice&token=t0k", "alice", "t0k"},
        {page + "?token=t0k&user=alice&result=success&result=fail", "alice", "t0k"},
        {page + "?result=success&user=al%5Cice&token=a%2Bb%26c%3Dd", "al\\ice", "a+b&c=d"},
        {page + "?user=alice&token=t0k", std::nullopt, std::nullopt},
        {page + "?result&user=alice&token=t0k", std::nullopt, std::nullopt},
        {page + "?result=fail&user=alice&token=t0k", std::nullopt, std::nullopt},
        {page + "?result=Success&user=alice&token=t0k", std::nullopt, std::nullopt},
        {page + "?result=success&user=NoNe&token=t0k", std::nullopt, std::nullopt},
        {page + "?result=success&user=alice&token=NONE", std::nullopt, std::nullopt},
        {page + "?result=success&user=alice", std::nullopt, std::nullopt},
        {page + "?result=success&user=alice&token", std::nullopt, std::nullopt},
        {page + "?result=success&user=alice&token=", std::nullopt, std::nullopt},
        {page + "?result=success&user=&token=t0k", std::nullopt, std::nullopt},
        {page, std::nullopt, std::nullopt},
        // A result from elsewhere would send the token there.
        {"https://evil.example/sslvpn_success.shtml?result=success&user=alice&token=t0k", std::nullopt, std::nullopt},
        {"http://fw.example/sslvpn_success.shtml?result=success&user=alice&token=t0k", std::nullopt, std::nullopt},
        {"https://fw.example/other.shtml?result=success&user=alice&token=t0k", std::nullopt, std::nullopt},
        {"not a url", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The host is handed in from outside the address, so the address cannot vouch for itself.
        const auto signIn = tamberlyn::readWatchguardSAMLResult(c.url, "fw.example");
        ASSERT_EQ(signIn.has_value(), c.user.has_value());
        if (!signIn) continue;
        EXPECT_EQ(signIn->user, *c.user);
        EXPECT_EQ(signIn->token, *c.token);
    }
}

TEST(WatchguardDownload, QueryInOrderWithItsSeparatorsEncoded)
{
    // The token "a+b&c=d" has to travel as "a%2Bb%26c%3Dd": a bare & would start a new field, and
    // a bare + may be read as a space. The user name is the provider's name, an encoded backslash
    // and the user, giving "Okta%5Calice".
    EXPECT_EQ(tamberlyn::watchguardDownloadURL("fw.example", "Okta", WatchguardSignIn{"alice", "a+b&c=d"}),
              "https://fw.example/?action=sslvpn_download&filename=client.wgssl&fw_password=a%2Bb%26c%3Dd"
              "&fw_username=Okta%5Calice");
}

TEST(WatchguardConfiguration, InlinesTheMembersItNamesAndMarksTheConnection)
{
    // Each line after the remote names a file. The first five have a member of that exact name;
    // missing.pem exists only as "./missing.pem", which is a different key, so its line must stay
    // as it is.
    const std::string client = "client\nremote fw.example 443\nca ca.crt\ncert user.crt\nkey user.key\n"
                               "tls-auth ta.key 1\npkcs12 id.p12\ncrl-verify missing.pem\n";
    // The length 3 is given because the value begins with a zero byte, which would otherwise end
    // the string at once. The bytes 00 01 ff are 24 bits, or four groups of six with the values 0,
    // 0, 7 and 63, which Base64 writes as "AAH/".
    const std::map<std::string, std::string> members = {
        {"client.ovpn", client},
        {"ca.crt", "CA\n"},
        {"user.crt", "CERT\n"},
        {"user.key", "KEY\n"},
        {"ta.key", "TA\n"},
        {"id.p12", std::string("\x00\x01\xff", 3)},
        {"./missing.pem", "not the same name\n"},
    };
    const auto text = tamberlyn::watchguardConfigurationText(members, "fw.example");
    ASSERT_TRUE(text.has_value());
    // The "1" at the end of the tls-auth line is the key's direction. An inline block has no room
    // for it, so it moves to a key-direction line of its own.
    for (const char* part : {"<ca>\nCA\n</ca>", "<cert>\nCERT\n</cert>", "<key>\nKEY\n</key>", "<tls-auth>\nTA\n</tls-auth>",
                             "<pkcs12>\nAAH/\n</pkcs12>", "key-direction 1\n", "crl-verify missing.pem\n",
                             "#tamberlyn web-authentication-custom watchguard fw.example\n", "#tamberlyn name fw.example\n"})
        EXPECT_NE(text->find(part), std::string::npos) << part << "\n" << *text;
    // The lines that named files must be gone once their content is inlined, or the profile would
    // still point to files that exist only in the archive.
    for (const char* gone : {"ca ca.crt", "tls-auth ta.key", "pkcs12 id.p12", "not the same name"})
        EXPECT_EQ(text->find(gone), std::string::npos) << gone << "\n" << *text;
}

TEST(WatchguardConfiguration, KeepsItsOwnNameAndNeedsAProfile)
{
    // The host serves as the name only when the profile brings none, while the mark for the web
    // sign-in is added either way.
    const auto named = tamberlyn::watchguardConfigurationText(
        {{"client.ovpn", "#tamberlyn name Office\nclient\nremote fw.example 443\n"}}, "fw.example");
    ASSERT_TRUE(named.has_value());
    EXPECT_NE(named->find("#tamberlyn name Office"), std::string::npos) << *named;
    EXPECT_EQ(named->find("#tamberlyn name fw.example"), std::string::npos) << *named;
    EXPECT_NE(named->find("#tamberlyn web-authentication-custom watchguard fw.example"), std::string::npos) << *named;

    // Three ways to have no profile: no members, an empty one, and one stored under a name that is
    // not exactly "client.ovpn".
    EXPECT_FALSE(tamberlyn::watchguardConfigurationText({}, "fw.example").has_value());
    EXPECT_FALSE(tamberlyn::watchguardConfigurationText({{"client.ovpn", ""}}, "fw.example").has_value());
    EXPECT_FALSE(tamberlyn::watchguardConfigurationText({{"./client.ovpn", "client\n"}}, "fw.example").has_value());
}

} // namespace
