#include "Tamberlyn/OpenVPN/WatchguardLogonStatus.hpp"

#include <pugixml.hpp>

namespace tamberlyn {

namespace {

std::optional<std::string> firstChildText(const pugi::xml_node& root, const char* name)
{
    const auto child = root.child(name);
    if (!child) return std::nullopt;
    const auto text = child.text();
    if (!text) return std::nullopt;
    return std::string(text.get());
}

} // namespace

std::optional<WatchguardLogonStatus> WatchguardLogonStatus::parse(std::span<const std::uint8_t> body)
{
    pugi::xml_document document;
    // No entity or DOCTYPE expansion in pugixml; parse_default keeps it to elements and text.
    if (!document.load_buffer(body.data(), body.size(), pugi::parse_default)) return std::nullopt;
    const auto root = document.document_element();
    if (!root || std::string(root.name()) != "resp") return std::nullopt;
    return WatchguardLogonStatus{firstChildText(root, "saml_enabled"), firstChildText(root, "saml_idp_name")};
}

} // namespace tamberlyn
