#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// True for letters, marks, numbers, punctuation and symbols (Unicode general categories L*, M*, N*,
// P*, S*) and the ASCII blank; false for other separators, controls, format, private-use, surrogate
// and unassigned code points.
bool isPrintable(int32_t cp);

// s in double quotes with backslash escapes, in the form Go's %q writes: printable characters stand
// as is, invalid UTF-8 bytes become \xHH, other non-printable characters \a..\v, \xHH, \uHHHH or
// \UHHHHHHHH.
std::string quoted(std::string_view s);

// The same for a std::string and a C string. Without the std::string form, argument-dependent
// lookup would pick std::quoted wherever <iomanip> is visible; the C string form keeps literals
// from being ambiguous between the other two.
std::string quoted(const std::string& s);
std::string quoted(const char* s);

