// One line per event on standard error: "tovisk <area>: <text>". There are no levels.
#pragma once

#include <string_view>

namespace tovisk {

// Writes the line with a single write so lines from different threads never interleave.
void log_line(std::string_view area, std::string_view text);

}  // namespace tovisk
