#include "import.h"

void importData(Config config, int) {
  // One deadline covers the whole export.
  Deadline deadline = deadlineAfter(config.timeout);
  storeRange(config.client, config.prefix, deadline);
}
