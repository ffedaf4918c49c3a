/*
 * Parses a short condition language about a code signature into a tree of nodes, then evaluates
 * that tree against a CodeSignature. SecRequirement::parse() runs the text through Lexer, which
 * yields a token list closed by an End token, and through Parser, which builds the tree by
 * recursive descent; a syntax error at either stage gives null, not a partial requirement.
 * isSatisfiedBy() walks the finished tree without changing it, and version conditions go through
 * compareVersionText(). Whether the signature is anchored is decided by the caller and passed in.
 */
#include "platform/security/SecRequirement.hpp"

#include "platform/security/CodeSignature.hpp"

#include <cctype>
#include <vector>

namespace platform {

// One condition or operator in the tree. Only And and Or have left and right, and both are then
// set; Identifier and LeafOU use value alone. A CertificateField keeps the certificate, "1" or
// "leaf", in key and the field name in value.
struct SecRequirement::Node {
    enum class Kind { And, Or, Anchor, Identifier, InfoAtLeast, CertificateField, LeafOU };
    Kind kind;
    std::unique_ptr<Node> left, right;
    std::string key;   // info key or certificate field
    std::string value; // compared text
};

SecRequirement::~SecRequirement() = default;

namespace {

using Node = SecRequirement::Node;

// The certificate marker fields of the maker's chain that an anchored signature stands for.
bool isChainMarker(std::string_view certificate, std::string_view field)
{
    if (certificate == "1")
        return field == "field.1.2.840.113635.100.6.2.1" || field == "field.1.2.840.113635.100.6.2.6";
    // factor() admits only "1" and "leaf", so this is the leaf case. An unlisted field parses but
    // is never satisfied.
    return field == "field.1.2.840.113635.100.6.1.13";
}

struct Token {
    enum class Type { Word, String, Symbol, End } type;
    std::string text;
};

// Holds a view, so the text must outlive the lexer. Keywords are not told apart here: a bare "and"
// comes out as a plain Word, a quoted one as a String.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    std::optional<std::vector<Token>> tokens()
    {
        std::vector<Token> out;
        while (true) {
            skipSpaceAndComments();
            if (failed_) return std::nullopt;
            if (pos_ >= text_.size()) break;
            char c = text_[pos_];
            if (c == '"') {
                auto s = quoted();
                if (!s) return std::nullopt;
                out.push_back({Token::Type::String, std::move(*s)});
            } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=') {
                out.push_back({Token::Type::Symbol, std::string(1, c)});
                ++pos_;
            } else if (c == '>' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '=') {
                out.push_back({Token::Type::Symbol, ">="});
                pos_ += 2;
            } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_') {
                std::size_t start = pos_;
                // A hyphen may continue a word but not start one. Dots belong to words, so
                // field.1.2 is one token.
                while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                               text_[pos_] == '.' || text_[pos_] == '_' || text_[pos_] == '-'))
                    ++pos_;
                out.push_back({Token::Type::Word, std::string(text_.substr(start, pos_ - start))});
            } else {
                return std::nullopt;
            }
        }
        // End lets the parser look at the current token without a bounds check, as the accept
        // functions never step past it.
        out.push_back({Token::Type::End, {}});
        return out;
    }

private:
    void skipSpaceAndComments()
    {
        while (pos_ < text_.size()) {
            if (std::isspace(static_cast<unsigned char>(text_[pos_]))) {
                ++pos_;
            } else if (text_.compare(pos_, 2, "/*") == 0) {
                // The search starts after the opening mark, so its star cannot also serve as the
                // closing one. Comments do not nest, and an unclosed one fails the whole text.
                auto end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) {
                    failed_ = true;
                    return;
                }
                pos_ = end + 2;
            } else {
                return;
            }
        }
    }

    // Starts on the opening quote. A backslash is dropped and the character after it kept as it
    // is, so \n yields the letter n, not a line break; text without a closing quote yields
    // nothing.
    std::optional<std::string> quoted()
    {
        std::string s;
        ++pos_;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"') return s;
            if (c == '\\') {
                if (pos_ >= text_.size()) return std::nullopt;
                c = text_[pos_++];
            }
            s.push_back(c);
        }
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::unique_ptr<Node> parseAll()
    {
        auto node = expression();
        // Requiring End here rejects leftovers, such as a surplus closing parenthesis after a
        // complete expression.
        if (!node || peek().type != Token::Type::End) return nullptr;
        return node;
    }

private:
    const Token& peek() const { return tokens_[pos_]; }
    bool isWord(const char* w) const { return peek().type == Token::Type::Word && peek().text == w; }
    bool isSymbol(const char* s) const { return peek().type == Token::Type::Symbol && peek().text == s; }
    bool acceptWord(const char* w)
    {
        if (!isWord(w)) return false;
        ++pos_;
        return true;
    }
    bool acceptSymbol(const char* s)
    {
        if (!isSymbol(s)) return false;
        ++pos_;
        return true;
    }
    std::optional<std::string> acceptString()
    {
        if (peek().type != Token::Type::String) return std::nullopt;
        return tokens_[pos_++].text;
    }
    std::optional<std::string> acceptAnyWord()
    {
        if (peek().type != Token::Type::Word) return std::nullopt;
        return tokens_[pos_++].text;
    }

    static std::unique_ptr<Node> join(Node::Kind kind, std::unique_ptr<Node> left, std::unique_ptr<Node> right)
    {
        auto node = std::make_unique<Node>();
        node->kind = kind;
        node->left = std::move(left);
        node->right = std::move(right);
        return node;
    }

    // Handles "or", with term() handling "and" one level below, so "and" binds tighter: a or b and
    // c becomes Or(a, And(b, c)). Repeated operators group to the left.
    std::unique_ptr<Node> expression()
    {
        auto left = term();
        while (left && acceptWord("or")) {
            auto right = term();
            if (!right) return nullptr;
            left = join(Node::Kind::Or, std::move(left), std::move(right));
        }
        return left;
    }

    std::unique_ptr<Node> term()
    {
        auto left = factor();
        while (left && acceptWord("and")) {
            auto right = factor();
            if (!right) return nullptr;
            left = join(Node::Kind::And, std::move(left), std::move(right));
        }
        return left;
    }

    // On failure, tokens may already have been consumed and nothing backtracks, so the null has to
    // travel up to parseAll().
    std::unique_ptr<Node> factor()
    {
        auto node = std::make_unique<Node>();
        if (acceptSymbol("(")) {
            // Each parenthesis is a level of recursion: outside text must not exhaust the stack.
            if (++depth_ > maximumNesting) return nullptr;
            auto inner = expression();
            --depth_;
            if (!inner || !acceptSymbol(")")) return nullptr;
            return inner;
        }
        if (acceptWord("anchor")) {
            if (!acceptWord("apple") || !acceptWord("generic")) return nullptr;
            node->kind = Node::Kind::Anchor;
            return node;
        }
        if (acceptWord("identifier")) {
            auto value = acceptString();
            if (!value) return nullptr;
            node->kind = Node::Kind::Identifier;
            node->value = std::move(*value);
            return node;
        }
        if (acceptWord("info")) {
            if (!acceptSymbol("[")) return nullptr;
            auto key = acceptAnyWord();
            if (!key || !acceptSymbol("]") || !acceptSymbol(">=")) return nullptr;
            auto value = acceptString();
            if (!value) return nullptr;
            node->kind = Node::Kind::InfoAtLeast;
            node->key = std::move(*key);
            node->value = std::move(*value);
            return node;
        }
        if (acceptWord("certificate")) {
            auto which = acceptAnyWord();
            if (!which || (*which != "1" && *which != "leaf") || !acceptSymbol("[")) return nullptr;
            auto field = acceptAnyWord();
            if (!field || !acceptSymbol("]")) return nullptr;
            if (*field == "subject.OU") {
                if (*which != "leaf" || !acceptSymbol("=")) return nullptr;
                auto value = acceptString();
                if (!value) return nullptr;
                node->kind = Node::Kind::LeafOU;
                node->value = std::move(*value);
                return node;
            }
            // The prefix is 6 characters long, so a bare "field." with nothing after it is
            // refused.
            if (field->rfind("field.", 0) != 0 || field->size() <= 6) return nullptr;
            node->kind = Node::Kind::CertificateField;
            node->key = *which;
            node->value = std::move(*field);
            return node;
        }
        return nullptr;
    }

    // Sixty-four parentheses open at once are accepted, the next one fails. Groups that have
    // closed no longer count, so (a) and (b) reaches depth 1 only.
    static constexpr int maximumNesting = 64;

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// anchored goes unchanged to every node. Anchor, CertificateField and LeafOU are false without it;
// Identifier and InfoAtLeast do not look at it, so they can hold for an unanchored signature
// unless the text joins them to an anchor condition with "and".
bool evaluate(const Node& node, const CodeSignature& signature, bool anchored)
{
    switch (node.kind) {
    case Node::Kind::And:
        return evaluate(*node.left, signature, anchored) && evaluate(*node.right, signature, anchored);
    case Node::Kind::Or:
        return evaluate(*node.left, signature, anchored) || evaluate(*node.right, signature, anchored);
    case Node::Kind::Anchor:
        return anchored;
    case Node::Kind::Identifier:
        return signature.identifier == node.value;
    case Node::Kind::InfoAtLeast: {
        auto it = signature.info.find(node.key);
        // A missing key or a value that is not a string leaves the condition unmet instead of
        // raising an error.
        if (it == signature.info.end() || !it->second.isString()) return false;
        return compareVersionText(*it->second.asString(), node.value) >= 0;
    }
    case Node::Kind::CertificateField:
        return anchored && isChainMarker(node.key, node.value);
    case Node::Kind::LeafOU:
        return anchored && signature.team == node.value;
    }
    return false;
}

} // namespace

std::shared_ptr<const SecRequirement> SecRequirement::parse(std::string_view text)
{
    auto tokens = Lexer(text).tokens();
    if (!tokens) return nullptr;
    auto root = Parser(std::move(*tokens)).parseAll();
    if (!root) return nullptr;
    std::shared_ptr<SecRequirement> requirement(new SecRequirement());
    requirement->text_ = std::string(text);
    requirement->root_ = std::move(root);
    return requirement;
}

bool SecRequirement::isSatisfiedBy(const CodeSignature& signature, bool anchored) const
{
    return evaluate(*root_, signature, anchored);
}

// Returns -1, 0 or 1. Runs of digits compare as numbers, other characters by byte value: "10.9"
// against "10.15" matches up to the dot, then 9 has fewer digits than 15, so the result is -1.
int compareVersionText(std::string_view a, std::string_view b)
{
    std::size_t i = 0, j = 0;
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Leading zeros are skipped, so "1.02" equals "1.2".
            std::size_t si = i, sj = j;
            while (si < a.size() && a[si] == '0') ++si;
            while (sj < b.size() && b[sj] == '0') ++sj;
            std::size_t ei = si, ej = sj;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            // With the zeros gone, the longer run is the larger number, and runs of equal length
            // compare as text. No run is converted to an integer, so a long one cannot overflow.
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
            if (c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
            ++i;
            ++j;
        }
    }
    // One text ran out while everything before matched; the one with characters left is greater,
    // so "1.0" ranks above "1".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

} // namespace platform
