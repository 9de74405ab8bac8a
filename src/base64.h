#pragma once

#include <string>
#include <string_view>

// Appends the standard padded base64 encoding (RFC 4648) of `bytes` to *encoded.
void appendBase64(std::string* encoded, std::string_view bytes);
