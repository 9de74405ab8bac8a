#pragma once

#include <string_view>

// The plain-safe test: which texts a YAML reader would not give back as strings when written
// without quotes. It follows YAML 1.2's core schema plus YAML 1.1's booleans, integers, floats,
// base-60 numbers and timestamps, as PyYAML, libyaml-based and Go readers resolve them.

// True when a YAML reader would take the unquoted text for something other than a string: the
// empty text, null, a boolean, a number that fits its type, or a timestamp.
bool readsAsNonString(std::string_view text);
