#pragma once

// How OpenVPN 2.6 cuts a configuration's lines: they come through a 256-byte buffer, so a long
// line reaches it in pieces. Its words are read by platform/foundation/ConfigurationWords.hpp.

#include <cstddef>
#include <vector>

namespace corvantis::configuration_detail {

// The bytes OpenVPN reads per piece of a line.
constexpr std::size_t openVPNPieceLength = 255;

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

} // namespace corvantis::configuration_detail
