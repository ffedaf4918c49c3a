/*
 * Runs response bodies through WatchguardLogonStatus::parse and checks three results for each:
 * whether it parses, whether SAML counts as enabled, and which provider name it carries. The table
 * keeps parsing apart from enabling, since a well-formed answer can still leave SAML off.
 */
#include "Tamberlyn/OpenVPN/WatchguardLogonStatus.hpp"

#include <gtest/gtest.h>

namespace {

using tamberlyn::WatchguardLogonStatus;

// Passes the text's bytes with an explicit length, so the empty body is a range of size 0.
std::optional<WatchguardLogonStatus> parse(const std::string& text)
{
    return WatchguardLogonStatus::parse({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(WatchguardLogonStatus, OnlyARespRootWithEnabledOneAndANameTurnsSAMLOn)
{
    struct Case {
        std::string body;
        bool parses;
        bool enabled;
        std::string idp;  // "-" for none
    };
    // Enabling needs both the flag 1 and a name: "true" is not enough, and an empty name element
    // counts as no name. A flag nested inside another element is not found, the root's name is
    // case-sensitive, and a body cut off before its closing tag does not parse at all.
    const std::vector<Case> cases{
        {"<?xml version=\"1.0\"?><resp><saml_enabled>1</saml_enabled><saml_idp_name>Okta</saml_idp_name></resp>", true, true, "Okta"},
        {"<resp><saml_enabled>true</saml_enabled><saml_idp_name>Okta</saml_idp_name></resp>", true, false, "Okta"},
        {"<resp><saml_enabled>1</saml_enabled></resp>", true, false, "-"},
        {"<resp><saml_enabled>1</saml_enabled><saml_idp_name></saml_idp_name></resp>", true, false, "-"},
        // The first element of each name counts.
        {"<resp><saml_enabled>0</saml_enabled><saml_enabled>1</saml_enabled><saml_idp_name>A</saml_idp_name></resp>", true, false, "A"},
        {"<resp><x><saml_enabled>1</saml_enabled></x><saml_idp_name>A</saml_idp_name></resp>", true, false, "A"},
        {"<Resp><saml_enabled>1</saml_enabled><saml_idp_name>A</saml_idp_name></Resp>", false, false, "-"},
        {"<html><body>Log in</body></html>", false, false, "-"},
        {"<resp><saml_enabled>1</saml_enabled>", false, false, "-"},
        {"", false, false, "-"},
        {"not xml at all", false, false, "-"},
    };
    for (const auto& c : cases) {
        const auto status = parse(c.body);
        // ASSERT rather than EXPECT, because the checks below read the status: a mismatch here
        // ends the test.
        ASSERT_EQ(status.has_value(), c.parses) << c.body;
        // A body rightly refused has no fields to compare.
        if (!status) continue;
        EXPECT_EQ(status->enabled(), c.enabled) << c.body;
        EXPECT_EQ(status->samlIDPName.value_or("-"), c.idp) << c.body;
    }
}

} // namespace
