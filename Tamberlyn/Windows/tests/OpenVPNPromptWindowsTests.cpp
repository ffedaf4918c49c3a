// The OpenVPN connection's prompts as the application's windows, on the headless host.
#include "Tamberlyn/OpenVPN/tests/OpenVPNCredentialFixture.hpp"
#include "Tamberlyn/Windows/OpenVPNPromptWindows.hpp"
#include "Tamberlyn/Windows/UsernamePasswordWindowController.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/SecureTextField.hpp"

using namespace openvpntest;

namespace {

// The login prompt is made once per connection and reused: the password typed for one attempt
// is gone once the connection is up, or the attempt has ended without it.
TEST_F(CredentialTest, TheReusedLoginPromptForgetsThePasswordWhenTheAttemptEnds)
{
    auto host = std::make_shared<platform::HeadlessWindowHost>();
    platform::Application::shared().setHost(host);
    const std::vector<std::pair<std::string, std::function<void(OpenVPNGUIConnection&)>>> ends{
        {"connected", [](OpenVPNGUIConnection& c) { c.processStateChange("CONNECTED", "SUCCESS", "10.8.0.2"); }},
        {"OpenVPN exited", [](OpenVPNGUIConnection& c) { c.processHelperMessage("taskTerminated", {}); }},
    };
    for (const auto& [what, end] : ends) {
        SCOPED_TRACE(what);
        auto connection = attempt("", std::make_shared<OpenVPNPromptWindows>());
        auto prompt = std::make_shared<UsernamePasswordWindowController>();
        connection->usernamePasswordWindow = prompt;
        prompt->setUp(connection, "Auth", std::string("joe"), std::string("typed-secret"));
        ASSERT_TRUE(prompt->passwordField);
        ASSERT_EQ(prompt->passwordField->stringValue(), "typed-secret");
        connection->lockQueue->async([connection, end] { end(*connection); });
        settle(connection);
        EXPECT_EQ(prompt->passwordField->stringValue(), "");
        EXPECT_EQ(prompt->usernameField->stringValue(), "joe");
        prompt->close();
        connection->usernamePasswordWindow.reset();
    }
    platform::Application::shared().setHost(nullptr);
}

} // namespace
