#pragma once

#include <string_view>

// The plain-safe test: which texts a YAML reader would not give back as strings when written
// without quotes. It follows YAML 1.2's core schema plus YAML 1.1's booleans, integers, floats,
// base-60 numbers and timestamps, as PyYAML, libyaml-based and Go readers resolve them, and takes
// in addition every text that PyYAML's YAML 1.1 patterns match, whether or not its value exists.

// True when a YAML reader would take the unquoted text for something other than a string: the
// empty text, null, a boolean, a number that fits its type, a timestamp, YAML 1.1's "<<" and "=",
// or any text of the form of PyYAML's integers, floats and timestamps (impossible dates, integers
// past 64 bits and digit runs of "_" alone included).
bool readsAsNonString(std::string_view text);
