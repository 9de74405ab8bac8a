/*
 * Lowers the first letter in a copy, since strerror's own buffer must not be modified.
 */
#include "error.h"

#include <cstring>

std::string systemReason(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}
