#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct CodeSignature;

// A compiled requirement in the subset of the code-requirement language our programs write:
//
//   expression  := term { "or" term }
//   term        := factor { "and" factor }
//   factor      := "(" expression ")"
//                | "anchor" "apple" "generic"
//                | "identifier" STRING
//                | "info" "[" KEY "]" ">=" STRING
//                | "certificate" ("1" | "leaf") "[" "field." OID "]"          (exists)
//                | "certificate" "leaf" "[" "subject.OU" "]" "=" STRING
//
// Comments /* ... */ are skipped. Strings are double-quoted with \" and \\ escapes.
//
// Our signatures carry no certificate chain: a signature verified by an installed anchor stands
// for the maker's chain. "anchor apple generic" and the three marker fields of that chain
// (development and Developer ID intermediates, Developer ID Application leaf) hold for such a
// signature; any other field does not. "certificate leaf[subject.OU]" is the signature's team.
// Versions compare as the requirement language does: runs of digits by their numeric value.
class SecRequirement {
public:
    // Nothing for text outside the grammar.
    static std::shared_ptr<const SecRequirement> parse(std::string_view text);

    // `signature` has already been verified against an anchor when `anchored` is true.
    bool isSatisfiedBy(const CodeSignature& signature, bool anchored) const;

    const std::string& text() const { return text_; }

    struct Node;
    ~SecRequirement();

private:
    SecRequirement() = default;
    std::string text_;
    std::unique_ptr<Node> root_;
};

// -1, 0 or 1 as `a` sorts before, with or after `b` (digit runs compared by value).
int compareVersionText(std::string_view a, std::string_view b);

} // namespace platform
