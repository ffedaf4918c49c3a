// The local HTTP/1.1 server that an AWS Client VPN login's identity provider posts its SAML
// response to, through the user's browser: "http://127.0.0.1:35001/". Each accepted connection
// gets a SAMLRequestHandler, which answers with a short plain-text page and hands on the field
// "SAMLResponse" of a browser's form post only when it is a SAML response. Any local program
// can reach the port, and the login ends with the first value handed on (the port then goes,
// and whoever takes it next would get the browser's real post): whatever else comes is
// answered as not found and changes nothing.
//
//   auto listener = std::make_shared<AWSSAMLResponseListener>();
//   { std::lock_guard hold(listener->lock); listener->start(controller); }  // throws when the bind fails
//   ...
//   listener->stop();  // off the main thread and the listener's own threads
//
// Threads. The listening socket and the connections run on `group`'s loops; the value goes to a
// global user-initiated queue before it reaches the delegate, so that the delegate can stop the
// listener from there.
#pragma once

#include "platform/eventloop/EventLoopGroup.hpp"
#include "platform/eventloop/HTTPServer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

// What the listener needs of the browser controller.
class SAMLResponseDelegate {
public:
    virtual ~SAMLResponseDelegate() = default;
    // On a global user-initiated queue.
    virtual void samlResponseReceived(const std::string& response) = 0;
};

class AWSSAMLResponseListener {
public:
    static constexpr const char* host = "127.0.0.1";
    static constexpr std::uint16_t port = 35001;
    // SAML responses are far smaller; a larger body is answered with 413 and the connection closed.
    static constexpr std::size_t maxBodySize = 8 * 1024 * 1024;
    // A browser opens a few; more wait in the backlog.
    static constexpr std::size_t maxConnections = 16;

    // One loop thread per online processor; nothing listens yet.
    AWSSAMLResponseListener();
    ~AWSSAMLResponseListener();
    AWSSAMLResponseListener(const AWSSAMLResponseListener&) = delete;
    AWSSAMLResponseListener& operator=(const AWSSAMLResponseListener&) = delete;

    // Binds and listens, waiting for the bind; std::system_error when it fails. Does nothing
    // when already started or once stopped. The caller holds `lock`.
    void start(std::weak_ptr<SAMLResponseDelegate> delegate);
    // Closes the listening socket and the connections, then ends the loop threads; waits for
    // both. Not on one of the group's threads (it does nothing there).
    void stop();
    bool isListening();

    platform::EventLoopGroup group;
    std::mutex lock;
    std::shared_ptr<platform::HTTPServerChannel> channel; // guarded by lock

private:
    std::mutex stopping_; // one stop at a time: the group's threads are joined once
    bool stopped_ = false;
};

// One per accepted connection; its requests one after another, on the connection's loop thread.
class SAMLRequestHandler : public platform::HTTPServerHandler {
public:
    explicit SAMLRequestHandler(std::weak_ptr<SAMLResponseDelegate> delegate) : delegate(std::move(delegate)) {}

    void channelRead(platform::HTTPServerContext& context, platform::HTTPServerRequestPart part) override;

    // Whether the request is what a browser sends for an HTML form: POST with the URL-encoded
    // form type (parameters such as a charset allowed) and a body.
    static bool isFormPost(const platform::HTTPRequestHead& head, bool hasBody);
    // A URL-encoded form's "SAMLResponse" ("+" is a space), possibly empty.
    static std::optional<std::string> responseFromForm(const std::string& body);
    // Whether the value is Base64 (line breaks allowed) of an XML document whose root element
    // is a SAML 2.0 protocol Response.
    static bool isSAMLResponse(const std::string& value);

    std::optional<platform::HTTPRequestHead> requestHead;
    std::optional<std::vector<std::uint8_t>> bodyBuffer;
    std::weak_ptr<SAMLResponseDelegate> delegate;

private:
    void handleRequest(platform::HTTPServerContext& context);
    static void reply(platform::HTTPServerContext& context, unsigned status, const std::string& body);
};

} // namespace tamberlyn
