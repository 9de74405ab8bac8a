#pragma once

#include <string>
#include <string_view>

// JSON is written here, as a stream of texts, not through nlohmann-json's dump: that writes LF as
// \n, leaves DEL, C1 controls and bidi overrides unescaped (or, with ensure_ascii, escapes every
// character beyond ASCII) and refuses bytes that are not UTF-8; and building a plan of a million
// changes as nlohmann values first costs several times the time and about 800 MB more memory.
// Saved plans are read with nlohmann-json (saved_plan.cpp).

// Appends `text` as a JSON string, quotes included: the quote, the backslash, the C0 controls, DEL
// and every character that plan lines escape (needsEscape: C1 controls, bidi and other format
// characters, separators, ...) as \u escapes (\u001b, \u009b, \u202e, beyond U+FFFF a surrogate
// pair), and each byte that is not part of valid UTF-8 as U+FFFD, so that the output is always
// valid JSON and shows a terminal nothing that hides or reorders text.
void appendJsonString(std::string* out, std::string_view text);

// Appends bytes as a JSON value that gives them back exactly: a string when they are valid
// UTF-8, otherwise an object {"base64": "..."} holding their standard base64 encoding.
void appendJsonBytes(std::string* out, std::string_view bytes);
