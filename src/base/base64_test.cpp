/*
 * Encodes and decodes short inputs to check the round trip, then checks that near-miss texts are
 * refused.
 */
#include "base64.h"

#include <gtest/gtest.h>

TEST(Base64, DecodesWhatItEncodes) {
  // The explicit length 10 keeps the leading NUL, where a plain literal would end.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("foob"), std::string("\0\xff\xfe binary", 10)}) {
    std::string encoded, decoded;
    appendBase64(&encoded, bytes);
    ASSERT_TRUE(decodeBase64(encoded, &decoded)) << encoded;
    EXPECT_EQ(decoded, bytes);
  }
}

TEST(Base64, RefusesAnythingButTheCanonicalEncoding) {
  for (const char* text : {"Zg", "Zg=", "Z===", "Zm9=v", "Zh==", "Zm9vYh==", "Zm8z=", "Zm 9v", "Zm9v\n", "Z-8=", "=Zg="}) {
    std::string decoded;
    EXPECT_FALSE(decodeBase64(text, &decoded)) << text;
  }
}
