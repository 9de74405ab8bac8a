#pragma once

#include <string>
#include <string_view>

// Appends the standard padded base64 encoding (RFC 4648) of `bytes` to *encoded.
void appendBase64(std::string* encoded, std::string_view bytes);

// Decodes standard padded base64 into *bytes; false when `text` is not exactly such an encoding
// (a character outside the alphabet, a wrong length or padding, or bits left over).
bool decodeBase64(std::string_view text, std::string* bytes);
