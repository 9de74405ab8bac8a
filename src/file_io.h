#pragma once

#include <string>
#include <string_view>

// The whole content of the file `name`; throws Error("open NAME: ..." or "read NAME: ...").
std::string readFile(const std::string& name);

// Writes all of `bytes` to the file descriptor, going on after short writes and interruptions.
// Returns 0, or the errno value of the write that failed.
int writeFully(int fd, std::string_view bytes);
