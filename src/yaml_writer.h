#pragma once

#include <functional>
#include <string_view>

#include "document.h"

// Receives the written bytes in order; throws Error when they cannot be written.
using ByteSink = std::function<void(std::string_view)>;

// Writes `doc` as one YAML document in the export layout, passing every byte to `sink` before it returns.
void writeDocument(const Document& doc, const ByteSink& sink);
