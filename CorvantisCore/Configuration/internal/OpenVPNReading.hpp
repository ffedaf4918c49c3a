#pragma once

// How OpenVPN 2.6 reads a configuration, where that differs from this code's own tokeniser:
// lines come through a 256-byte buffer, so a long line reaches it in pieces, and a line is one
// inline-block tag only when its own word splitting gives exactly one word of that form.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::configuration_detail {

// The bytes OpenVPN reads per piece of a line.
constexpr std::size_t openVPNPieceLength = 255;

// C's isspace in the "C" locale, which OpenVPN uses.
constexpr bool isOpenVPNSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The words of one line as OpenVPN's parse_line splits them: comments start only where a word
// could start, quotes end a word, a backslash may escape only a backslash, a double quote or a
// blank. None where OpenVPN reports an error (and reads nothing of the line).
inline std::optional<std::vector<std::string>> openVPNWords(std::string_view line) {
    enum class State { initial, unquoted, quoted, singleQuoted };
    constexpr std::size_t maxWordLength = 256;
    constexpr std::size_t maxWords = 16;
    std::vector<std::string> words;
    std::string word;
    State state = State::initial;
    bool backslash = false;
    for (std::size_t i = 0; i <= line.size(); ++i) {
        // The line ends at its end or at a NUL, as a C string does.
        const char in = i < line.size() ? line[i] : '\0';
        const bool space = in == '\0' || isOpenVPNSpace(in);
        char out = 0;
        bool done = false;
        if (!backslash && in == '\\' && state != State::singleQuoted) {
            backslash = true;
        } else {
            if (state == State::initial) {
                if (!space) {
                    if (in == ';' || in == '#') break;
                    if (!backslash && in == '"') {
                        state = State::quoted;
                    } else if (!backslash && in == '\'') {
                        state = State::singleQuoted;
                    } else {
                        out = in;
                        state = State::unquoted;
                    }
                }
            } else if (state == State::unquoted) {
                if (!backslash && space) {
                    done = true;
                } else {
                    out = in;
                }
            } else if (state == State::quoted) {
                if (!backslash && in == '"') {
                    done = true;
                } else {
                    out = in;
                }
            } else if (in == '\'') {
                done = true;
            } else {
                out = in;
            }
            if (done) {
                words.push_back(std::move(word));
                word.clear();
                state = State::initial;
            }
            if (backslash && out && !(out == '\\' || out == '"' || isOpenVPNSpace(out))) return std::nullopt;
            backslash = false;
        }
        if (out) {
            if (word.size() >= maxWordLength) return std::nullopt;
            word.push_back(out);
        }
        if (words.size() >= maxWords || in == '\0') break;
    }
    // An open quote, or a backslash at the very end, is an error to OpenVPN.
    if (state != State::initial) return std::nullopt;
    return words;
}

// One piece of a line: its bytes [begin, end), and where the next piece begins (the line's
// length once the line is done).
struct LinePiece {
    std::size_t begin;
    std::size_t end;
    std::size_t next;
};

// How OpenVPN cuts lines: not at all (a format without OpenVPN's buffer), as fgets() fills the
// buffer from the configuration file, or as buf_parse() fills it from a <connection> block's
// text, which keeps 255 bytes and drops the next two.
enum class LinePieces { whole, file, text };

inline std::vector<LinePiece> linePieces(std::size_t length, LinePieces mode) {
    std::vector<LinePiece> pieces;
    if (mode == LinePieces::whole) return {{0, length, length}};
    for (std::size_t start = 0;;) {
        const std::size_t rest = length - start;
        if (rest <= openVPNPieceLength) {
            pieces.push_back({start, length, length});
            return pieces;
        }
        if (mode == LinePieces::file) {
            pieces.push_back({start, start + openVPNPieceLength, start + openVPNPieceLength});
            start += openVPNPieceLength;
        } else if (rest == openVPNPieceLength + 1) {
            pieces.push_back({start, start + openVPNPieceLength, length});
            return pieces;
        } else {
            pieces.push_back({start, start + openVPNPieceLength, start + openVPNPieceLength + 2});
            start += openVPNPieceLength + 2;
        }
    }
}

// Whether OpenVPN ends a block at this piece: after its leading blanks it starts with `tag`.
inline bool startsWithTag(std::string_view piece, std::string_view tag) {
    std::size_t i = 0;
    while (i < piece.size() && isOpenVPNSpace(piece[i])) ++i;
    return piece.substr(i).substr(0, tag.size()) == tag;
}

} // namespace corvantis::configuration_detail
