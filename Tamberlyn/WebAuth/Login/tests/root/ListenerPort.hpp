// What the listener's root tests ask of its port on the loopback, and what they post to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Tamberlyn/WebAuth/Login/AWSSAMLResponseListener.hpp"

#include "platform/foundation/Base64.hpp"

#include <string>

namespace tamberlyn::test {

// Whether a new listener could bind the port as ours does (SO_REUSEADDR: the connections the
// listener closed may linger in TIME_WAIT; a listening socket still refuses the bind).
inline bool portIsFree()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(AWSSAMLResponseListener::port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

inline std::string base64(const std::string& text)
{
    return platform::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// An identity provider's SAML response as its page posts it: Base64 of the XML, unsigned
// (the listener does not check signatures), with "+" and "=" in it.
inline std::string samlResponse(const std::string& id = "_r1")
{
    return base64("<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
                  "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" + id + "\" Version=\"2.0\" "
                  "IssueInstant=\"2026-12-28T08:00:00Z\" Destination=\"http://127.0.0.1:35001/\">"
                  "<saml:Issuer>https://idp.example.com/?a=b&amp;c=d</saml:Issuer><samlp:Status>"
                  "<samlp:StatusCode Value=\"urn:oasis:names:tc:SAML:2.0:status:Success\"/></samlp:Status>"
                  "</samlp:Response>");
}

} // namespace tamberlyn::test
