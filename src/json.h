#pragma once

#include <string>
#include <string_view>

// Appends `text` as a JSON string, quotes included: the quote, the backslash, the C0 and C1
// controls and DEL escaped (\u001b, \u009b), and each byte that is not part of valid UTF-8 as
// U+FFFD, so that the output is always valid JSON and shows no raw control to a terminal.
void appendJsonString(std::string* out, std::string_view text);

// Appends bytes as a JSON value that gives them back exactly: a string when they are valid
// UTF-8, otherwise an object {"base64": "..."} holding their standard base64 encoding.
void appendJsonBytes(std::string* out, std::string_view bytes);
