#include "Tamberlyn/WebAuth/Login/AWSSAMLResponseListener.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/foundation/UTF8.hpp"

#include <string_view>

namespace tamberlyn {

namespace {

constexpr const char* kField = "SAMLResponse";

// "+" to a space, then the escapes; with an invalid escape only the "+" replaced.
std::string formDecoded(std::string text)
{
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
    options.maxBodySize = maxBodySize;
    channel = platform::HTTPServerChannel::bind(group, options, [delegate] {
        return std::make_shared<SAMLRequestHandler>(delegate);
    });
}

void AWSSAMLResponseListener::stop()
{
    if (group.isLoopThread()) return;
    std::lock_guard one(stopping_);
    std::shared_ptr<platform::HTTPServerChannel> taken;
    {
        std::lock_guard hold(lock);
        taken = std::exchange(channel, nullptr);
        stopped_ = true;
    }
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
        handleRequest(context);
        requestHead.reset();
        bodyBuffer.reset();
        break;
    }
}

void SAMLRequestHandler::handleRequest(platform::HTTPServerContext& context)
{
    if (!requestHead) return;
    if (requestHead->method != "GET" && requestHead->method != "POST")
        return reply(context, 405, "Error: Only GET and POST are supported.");

    std::optional<std::string> bodyText;
    if (bodyBuffer)
        bodyText = platform::decodeUTF8(std::string_view(reinterpret_cast<const char*>(bodyBuffer->data()), bodyBuffer->size()),
                                        platform::UTF8Malformed::replaceEachSubpart);
    auto response = responseFromTarget(requestHead->uri);
    if (!response && bodyText) response = responseFromForm(*bodyText);
    if (!response) return reply(context, 200, "Error: No SAML Response was found.");

    reply(context, 200, "OK");
    platform::DispatchQueue::global(platform::QoS::userInitiated)->async([weak = delegate, value = std::move(*response)] {
        if (auto receiver = weak.lock()) receiver->samlResponseReceived(value);
    });
}

std::optional<std::string> SAMLRequestHandler::responseFromTarget(const std::string& target)
{
    auto parsed = platform::URL::parse(target);
    if (!parsed) parsed = platform::URL::parse("http://localhost" + target);
    if (!parsed) return std::nullopt;
    if (parsed->scheme().empty() && !parsed->host()) {
        if (auto rooted = platform::URL::parse("http://localhost" + target)) parsed = rooted;
    }
    for (const auto& [name, value] : parsed->queryItems())
        if (name == kField) return value;
    return std::nullopt;
}

std::optional<std::string> SAMLRequestHandler::responseFromForm(const std::string& body)
{
    std::size_t start = 0;
    while (start <= body.size()) {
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
    context.writeHead({status, {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", std::to_string(body.size())}}});
    context.writeBody(std::vector<std::uint8_t>(body.begin(), body.end()));
    context.writeEnd();
}

} // namespace tamberlyn
