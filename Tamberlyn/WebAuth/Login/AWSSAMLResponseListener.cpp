/*
 * Listens for HTTP requests and hands a posted base64 SAML response to a weakly held delegate. The
 * bind factory makes a request handler, which gathers head and body and acts when the end part
 * arrives. The value then passes through form parsing and an XML root check, and the client gets
 * its plain-text answer before the delegate is called on a global queue. Stopping is final: a
 * later start does nothing.
 */
#include "Tamberlyn/WebAuth/Login/AWSSAMLResponseListener.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/foundation/UTF8.hpp"

#include <pugixml.hpp>

#include <strings.h>

#include <string_view>

namespace tamberlyn {

namespace {

constexpr const char* kField = "SAMLResponse";
constexpr std::string_view kProtocolNamespace = "urn:oasis:names:tc:SAML:2.0:protocol";

// "+" to a space, then the escapes; with an invalid escape only the "+" replaced.
std::string formDecoded(std::string text)
{
    // The order matters because base64 itself uses "+": "a%2Bb+c" becomes "a%2Bb c" and then "a+b
    // c", whereas unescaping first would turn the real plus into a space too.
    for (char& c : text)
        if (c == '+') c = ' ';
    return platform::percentDecode(text).value_or(text);
}

} // namespace

AWSSAMLResponseListener::AWSSAMLResponseListener() : group(0, "samlListener") {}

AWSSAMLResponseListener::~AWSSAMLResponseListener()
{
    if (!group.isLoopThread()) stop();
}

void AWSSAMLResponseListener::start(std::weak_ptr<SAMLResponseDelegate> delegate)
{
    if (channel || stopped_) return;
    platform::HTTPServerOptions options;
    options.host = host;
    options.port = port;
    options.backlog = 256;
    options.reuseAddress = true;
    options.childReuseAddress = true;
    options.receiveBufferMinimum = 64;
    options.receiveBufferInitial = 2048;
    options.receiveBufferMaximum = 65536;
    options.limits.maxBodySize = maxBodySize;
    options.maxConnections = maxConnections;
    channel = platform::HTTPServerChannel::bind(group, options, [delegate] {
        return std::make_shared<SAMLRequestHandler>(delegate);
    });
}

void AWSSAMLResponseListener::stop()
{
    if (group.isLoopThread()) return;
    // A second caller waits here until the first has finished closing; it then finds no channel to
    // close.
    std::lock_guard one(stopping_);
    std::shared_ptr<platform::HTTPServerChannel> taken;
    {
        std::lock_guard hold(lock);
        taken = std::exchange(channel, nullptr);
        stopped_ = true;
    }
    // Closed after the inner lock is released, so isListening() need not wait for the close.
    if (taken) taken->close();
    group.shutdownGracefully();
}

bool AWSSAMLResponseListener::isListening()
{
    std::lock_guard hold(lock);
    return channel != nullptr;
}

void SAMLRequestHandler::channelRead(platform::HTTPServerContext& context, platform::HTTPServerRequestPart part)
{
    using Kind = platform::HTTPServerRequestPart::Kind;
    switch (part.kind) {
    case Kind::head:
        requestHead = std::move(part.head);
        bodyBuffer = std::vector<std::uint8_t>();
        break;
    case Kind::body:
        if (!bodyBuffer) bodyBuffer = std::vector<std::uint8_t>();
        bodyBuffer->insert(bodyBuffer->end(), part.body.begin(), part.body.end());
        break;
    case Kind::end:
        // Both fields are cleared afterwards, so nothing of this request leaks into the next one
        // on the same handler.
        handleRequest(context);
        requestHead.reset();
        bodyBuffer.reset();
        break;
    }
}

// Without a stored head it returns with no reply. A GET passes the method check but never counts
// as a form post, so it gets the "not found" text, with status 200.
void SAMLRequestHandler::handleRequest(platform::HTTPServerContext& context)
{
    if (!requestHead) return;
    if (requestHead->method != "GET" && requestHead->method != "POST")
        return reply(context, 405, "Error: Only GET and POST are supported.");

    std::optional<std::string> response;
    if (bodyBuffer && isFormPost(*requestHead, !bodyBuffer->empty())) {
        const auto bodyText = platform::decodeUTF8(
            std::string_view(reinterpret_cast<const char*>(bodyBuffer->data()), bodyBuffer->size()),
            platform::UTF8Malformed::replaceEachSubpart);
        if (bodyText) response = responseFromForm(*bodyText);
        if (response && !isSAMLResponse(*response)) response.reset();
    }
    if (!response) return reply(context, 200, "Error: No SAML Response was found.");

    reply(context, 200, "OK");
    // The delegate receives the form-decoded base64 text, not the XML. If it is gone by the time
    // the block runs, the response is dropped, though the client has already read "OK".
    platform::DispatchQueue::global(platform::QoS::userInitiated)->async([weak = delegate, value = std::move(*response)] {
        if (auto receiver = weak.lock()) receiver->samlResponseReceived(value);
    });
}

bool SAMLRequestHandler::isFormPost(const platform::HTTPRequestHead& head, bool hasBody)
{
    if (head.method != "POST" || !hasBody) return false;
    std::optional<std::string_view> type;
    for (const auto& [name, value] : head.headers) {
        if (strcasecmp(name.c_str(), "Content-Type") != 0) continue;
        if (type) return false; // two say nothing sure
        type = value;
    }
    if (!type) return false;
    // Parameters are cut off and case is ignored, so "Application/X-WWW-Form-Urlencoded;
    // charset=UTF-8" matches.
    std::string_view media = type->substr(0, type->find(';'));
    const auto first = media.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    media = media.substr(first, media.find_last_not_of(" \t") - first + 1);
    constexpr std::string_view form = "application/x-www-form-urlencoded";
    // The sizes are compared first because strncasecmp alone would accept a longer type that
    // merely starts with the form type.
    return media.size() == form.size() && strncasecmp(media.data(), form.data(), form.size()) == 0;
}

bool SAMLRequestHandler::isSAMLResponse(const std::string& value)
{
    const auto xml = platform::base64Decode(value, {platform::Base64Alphabet::standard, platform::Base64Padding::optional,
                                                    platform::Base64Skipping::whitespace});
    if (!xml || xml->empty()) return false;
    // No entity or DOCTYPE expansion in pugixml.
    pugi::xml_document document;
    if (!document.load_buffer(xml->data(), xml->size(), pugi::parse_default)) return false;
    const pugi::xml_node root = document.document_element();
    const std::string_view name = root.name();
    // The root's namespace is declared on the root itself: it has nothing above it.
    const auto colon = name.find(':');
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    // For a root "samlp:Response" this is "xmlns:samlp", for a plain "Response" it is "xmlns". The
    // prefix is free to vary, as only the URI it is bound to counts; a missing declaration reads
    // as an empty string and fails.
    const std::string declaration =
        colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
    return local == "Response" && root.attribute(declaration.c_str()).value() == kProtocolNamespace;
}

// The first field with the right name wins, even when its value is empty; later duplicates are not
// looked at.
std::optional<std::string> SAMLRequestHandler::responseFromForm(const std::string& body)
{
    std::size_t start = 0;
    while (start <= body.size()) {
        // With no further "&" the end is the body's size, so start becomes size + 1 and the loop
        // stops. For "a=1&SAMLResponse=x" (18 bytes) the pieces are 0 to 3 and 4 to 18, then start
        // is 19.
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string_view piece(body.data() + start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        if (formDecoded(std::string(piece.substr(0, equals))) == kField)
            return formDecoded(std::string(piece.substr(equals + 1)));
    }
    return std::nullopt;
}

void SAMLRequestHandler::reply(platform::HTTPServerContext& context, unsigned status, const std::string& body)
{
    // The length counts bytes, not characters, and must match the body written next.
    context.writeHead({status, {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", std::to_string(body.size())}}});
    context.writeBody(std::vector<std::uint8_t>(body.begin(), body.end()));
    context.writeEnd();
}

} // namespace tamberlyn
