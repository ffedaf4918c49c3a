#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Byte counts as text in binary units (a kilobyte is 1024 bytes), with numeric wording only
// ("0 bytes", never "Zero KB"). The rules, which every caller shares:
//
//  - Below 1024: the exact count with "bytes" ("1 byte" for one), thousands grouped with ","
//    ("1,023 bytes").
//  - Otherwise the largest unit of KB, MB, GB, TB, PB, EB not above the count, with 0 decimals
//    for KB, 1 for MB and 2 for GB and above.
//  - Rounding is to the nearest, ties to even, computed exactly on the integer count
//    (1536 bytes is "2 KB", 2560 bytes is "2 KB", 1.5 MB is "1.5 MB").
//  - A value that rounds up to 1024 of its unit is written as 1 of the next unit
//    (1048575 bytes is "1 MB", not "1,024 KB").
//  - Trailing zero decimals are dropped ("1 MB", "1.5 GB"); the integer part is grouped.
std::string formatByteCount(std::uint64_t bytes);

} // namespace platform
