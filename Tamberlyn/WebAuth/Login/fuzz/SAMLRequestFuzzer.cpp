// The SAML listener's handling of what any local program may send: the bytes as requests through
// the decoder to the handler (each complete request gets one reply, and "OK" only for a form post
// of a SAML response), and the bytes as the XML of a posted response, whose Base64 may come in
// lines.
#include "Tamberlyn/WebAuth/Login/AWSSAMLResponseListener.hpp"

#include "platform/foundation/Base64.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class RecordingContext : public platform::HTTPServerContext {
public:
    void writeHead(const platform::HTTPResponseHead& head) override
    {
        if (inReply || (head.status != 200 && head.status != 405)) std::abort();
        inReply = true;
        status = head.status;
    }
    void writeBody(const std::vector<std::uint8_t>& bytes) override
    {
        if (!inReply) std::abort();
        body.assign(bytes.begin(), bytes.end());
    }
    void writeEnd() override
    {
        if (!inReply) std::abort();
        inReply = false;
        ++replies;
        if (body == "OK") ++found;
    }

    bool inReply = false;
    unsigned status = 0;
    std::string body;
    std::size_t replies = 0, found = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using tamberlyn::SAMLRequestHandler;
    // No delegate: a value found goes nowhere.
    SAMLRequestHandler handler{std::weak_ptr<tamberlyn::SAMLResponseDelegate>()};
    RecordingContext context;
    platform::HTTPRequestLimits limits;
    limits.maxBodySize = 65536;
    platform::HTTPRequestDecoder decoder(limits);
    std::size_t requests = 0, formPosts = 0;
    decoder.feed(data, size, [&](platform::HTTPServerRequestPart part) {
        if (part.kind == platform::HTTPServerRequestPart::Kind::end) {
            ++requests;
            if (handler.requestHead && handler.bodyBuffer &&
                SAMLRequestHandler::isFormPost(*handler.requestHead, !handler.bodyBuffer->empty()))
                ++formPosts;
        }
        handler.channelRead(context, std::move(part));
    });
    if (context.inReply || context.replies != requests || context.found > formPosts) std::abort();

    // The bytes as the XML itself: whether it is a SAML response does not depend on line breaks.
    std::string value = platform::base64Encode(std::span(data, size));
    const bool whole = SAMLRequestHandler::isSAMLResponse(value);
    for (std::size_t at = 76; at < value.size(); at += 78) value.insert(at, "\r\n");
    if (SAMLRequestHandler::isSAMLResponse(value) != whole) std::abort();
    return 0;
}
