#pragma once

#include <string>
#include <string_view>

// Appends `text` as a JSON string, quotes included: the quote, the backslash, the C0 controls, DEL
// and every character that plan lines escape (needsEscape: C1 controls, bidi and other format
// characters, separators, ...) as \u escapes (\u001b, \u009b, \u202e, beyond U+FFFF a surrogate
// pair), and each byte that is not part of valid UTF-8 as U+FFFD, so that the output is always
// valid JSON and shows a terminal nothing that hides or reorders text.
void appendJsonString(std::string* out, std::string_view text);

// Appends bytes as a JSON value that gives them back exactly: a string when they are valid
// UTF-8, otherwise an object {"base64": "..."} holding their standard base64 encoding.
void appendJsonBytes(std::string* out, std::string_view bytes);
