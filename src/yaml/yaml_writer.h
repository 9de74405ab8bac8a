#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "document.h"

// Receives the written bytes in order; throws Error when they cannot be written.
using ByteSink = std::function<void(std::string_view)>;

// Learns the size in bytes of the document about to be written; throws Error to stop before its first byte.
using SizeCheck = std::function<void(uint64_t)>;

// Writes `doc` as one YAML document in the export layout, passing every byte to `sink`. Everything
// the writing needs is done first: each map's entries are put in key order (in `doc` itself), the
// document is measured, and all the memory the writing takes is set aside; then `ready` is told the
// size, so it can make room for it. From the first byte on only `sink` can fail.
void writeDocument(Document* doc, const SizeCheck& ready, const ByteSink& sink);

// Writes `doc` as one YAML document in the export layout, passing every byte to `sink` before it returns.
void writeDocument(Document doc, const ByteSink& sink);
