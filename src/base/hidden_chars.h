#pragma once

#include <cstdint>

// True for code points beyond ASCII that a terminal should not get raw: C1 controls, and every
// character that hides or reorders text or that a terminal may act on: format characters (bidi
// marks, zero widths, tags), line and paragraph separators, other default-ignorable code points
// (fillers, variation selectors), private-use, surrogate and unassigned code points, and
// U+FFF9..U+FFFD (annotation marks, the object and replacement characters). Plan lines and JSON
// output escape exactly these.
bool needsEscape(int32_t cp);
