// A reader for the small part of RTF our own rich-text resources use; anything else in a file
// is skipped, never fatal. The subset:
//   groups { } (at most 64 deep), "\rtf1" header, "\ansi" with "\'hh" escapes read as
//   Windows-1252, "\uN" (negative N for code points above 32767) followed by "\ucN" (default 1)
//   fallback characters that are skipped, "\\" "\{" "\}" "\~" (no-break space), "\-" (dropped);
//   "\fonttbl" (fonts are ours: "\fmodern" or a name with "Mono" or "Courier" is monospaced,
//   every other font proportional), "\colortbl" ("\redN\greenN\blueN;", entry 0 is the
//   default colour);
//   characters: "\fN" font, "\fsN" size in half points, "\b" "\b0" bold, "\i" "\i0" italic,
//   "\ul" "\ul0" "\ulnone" underline, "\cfN" colour, "\plain" resets them;
//   paragraphs: "\par" and "\line" end a line, "\pard" resets the paragraph, "\ql" "\qc" "\qr"
//   "\qj" align it; "\tab", "\emdash", "\endash", "\bullet", "\lquote", "\rquote",
//   "\ldblquote", "\rdblquote";
//   links: {\field{\*\fldinst{HYPERLINK "url"}}{\fldrslt text}};
//   "{\*\...}" destinations and "\info", "\stylesheet", "\pict", "\header", "\footer" are
//   skipped with their groups. Line breaks in the source are not text.
#pragma once

#include <optional>
#include <string_view>

#include "platform/ui/AttributedString.hpp"

namespace platform {

// The text with its runs, or nothing when the data is not RTF (no "{\rtf" at its start) or
// nests too deep. A group left open at the end ends there.
std::optional<AttributedString> readRTF(std::string_view data);

}  // namespace platform
