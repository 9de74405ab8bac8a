#include "hidden_chars.h"

#include <utf8proc.h>

bool needsEscape(int32_t cp) {
  if (cp < 0xA0) return true;
  if (cp >= 0xFFF9 && cp <= 0xFFFD) return true;
  const utf8proc_property_t* property = utf8proc_get_property(cp);
  // utf8proc orders its categories with Cn first and Zl, Zp, Cc, Cf, Cs, Co last.
  return property->category == UTF8PROC_CATEGORY_CN || property->category >= UTF8PROC_CATEGORY_ZL ||
         property->ignorable;
}
