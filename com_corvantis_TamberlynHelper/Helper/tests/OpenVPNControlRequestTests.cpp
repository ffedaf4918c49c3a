/*
 * Feeds single lines to OpenVPNControlRequest::parse and compares the kind, the split command, the
 * variable and the device name. Fields that a kind does not use are expected to be empty, so a row
 * also shows that nothing spills over.
 */
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNControlRequest.hpp"

#include <gtest/gtest.h>

using tamberlyn::helper::OpenVPNControlRequest;
using Kind = OpenVPNControlRequest::Kind;

TEST(OpenVPNControlRequestTest, ReadsEachRequestFromItsLine)
{
    // A kind of std::nullopt means the line is no request; the remaining fields are then not
    // compared.
    struct Case {
        const char* line;
        std::optional<Kind> kind;
        std::vector<std::string> command;
        std::optional<std::pair<std::string, std::string>> variable;
        std::string deviceName;
    };
    // Prefixes match only at the very start, so a leading blank or a missing ">" gives no request,
    // while EXECUTE-ENV comes without one. Quotes keep blanks inside an argument. A variable
    // splits at its first equals sign: "A=1=2" gives "A" and "1=2".
    const Case cases[] = {
        {">EXECUTE:/sbin/route add -net 10.9.0.0/24 10.8.0.1", Kind::execute,
         {"/sbin/route", "add", "-net", "10.9.0.0/24", "10.8.0.1"}, {}, ""},
        {">EXECUTE:/etc/up.sh \"first argument\" 'second one'", Kind::execute, {"/etc/up.sh", "first argument", "second one"}, {}, ""},
        {">EXECUTE:   ", Kind::execute, {}, {}, ""},
        {">EXECUTE:# only a comment", Kind::execute, {}, {}, ""},
        {"EXECUTE-ENV:A=1=2", Kind::executeEnvironment, {}, std::pair<std::string, std::string>{"A", "1=2"}, ""},
        {"EXECUTE-ENV:B=", Kind::executeEnvironment, {}, std::pair<std::string, std::string>{"B", ""}, ""},
        {"EXECUTE-ENV:\"C=with blank\"", Kind::executeEnvironment, {}, std::pair<std::string, std::string>{"C", "with blank"}, ""},
        {"EXECUTE-ENV:no-equals-sign", Kind::executeEnvironment, {}, {}, ""},
        {">OPENTUN:tap7", Kind::openTunnel, {}, {}, "tap7"},
        {">OPENTUN:", Kind::openTunnel, {}, {}, ""},
        {">CLOSETUN:utun3", Kind::closeTunnel, {}, {}, ""},
        {">OPENSF:", Kind::openSocketFilter, {}, {}, ""},
        {">CLOSESF:", Kind::closeSocketFilter, {}, {}, ""},
        {">STATE:1,CONNECTED,SUCCESS", std::nullopt, {}, {}, ""},
        {"EXECUTE:/bin/sh", std::nullopt, {}, {}, ""},
        {" >EXECUTE:/bin/sh", std::nullopt, {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto request = OpenVPNControlRequest::parse(c.line);
        // An assertion, because the kind is dereferenced below.
        ASSERT_EQ(request.has_value(), c.kind.has_value());
        if (!request) continue;
        EXPECT_EQ(request->kind, *c.kind);
        EXPECT_EQ(request->command, c.command);
        EXPECT_EQ(request->variable, c.variable);
        EXPECT_EQ(request->deviceName, c.deviceName);
    }
}
