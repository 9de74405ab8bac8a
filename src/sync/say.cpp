/*
 * Writes text straight to the standard output descriptor; a failed write throws or is dropped.
 */
#include "say.h"

#include <unistd.h>

#include "error.h"
#include "file_io.h"

void say(std::string_view text, IfUnwritten ifUnwritten) {
  int err = writeFully(STDOUT_FILENO, text);
  if (err && ifUnwritten == IfUnwritten::Throw) throw Error("write standard output: " + systemReason(err));
}
