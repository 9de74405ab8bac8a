#pragma once

#include <string_view>

// What say() does when standard output does not take the whole text.
enum class IfUnwritten {
  Throw,  // throws Error("write standard output: ..."): the text is a plan or outcome, to be shown in full
  Drop,   // the text is lost and the run goes on: a long-running run must not end on a full log disk
};

// Writes `text` to standard output at once, whole, going on after short writes and interruptions;
// a write that fails is handled as `ifUnwritten` says.
void say(std::string_view text, IfUnwritten ifUnwritten);
