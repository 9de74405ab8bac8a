/*
 * Joins the project version and the commit, omitting an empty commit.
 */
#include "version.h"

#include "keyloom_version.h"

std::string buildVersion() {
  std::string commit = KEYLOOM_COMMIT;
  return commit.empty() ? KEYLOOM_VERSION : std::string(KEYLOOM_VERSION) + " (commit " + commit + ")";
}
