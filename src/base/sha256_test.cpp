/*
 * Compares the digest and seal functions with published test vectors, and checks that digest
 * comparison covers the full length of both texts. The expected values are lowercase hexadecimal,
 * so the vectors also pin down the text form that the functions return.
 */
#include "sha256.h"

#include <gtest/gtest.h>

TEST(Sha256, MatchesTheStandardsTestVectors) {
  // Both fields are std::string, so long inputs can be built by repeating a byte, up to a million
  // of them.
  struct Case {
    std::string input, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Lengths at the padding's edges: 55 bytes fit one final block, 56 and 64 need two.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  // A failure names the input by its length, since printing a million letters would bury the
  // message.
  for (const Case& c : cases) EXPECT_EQ(sha256Hex(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(HmacSha256, MatchesRfc4231TestVectors) {
  struct Case {
    // Keys and data here may hold bytes that are not text, such as 0xAA. None written as a literal
    // contains a zero byte, which would cut the string short.
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // A key longer than the block size is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // The data labels a failing case, but it does not identify the case alone: the key differs too,
  // from 4 bytes in "Jefe" to 131, past SHA-256's 64-byte block.
  for (const Case& c : cases) EXPECT_EQ(hmacSha256Hex(c.key, c.data), c.mac) << c.data;
}

TEST(SameDigest, ComparesWholeTexts) {
  EXPECT_TRUE(sameDigest("ab12", "ab12"));
  EXPECT_FALSE(sameDigest("ab12", "ab13"));
  // A text that is only the beginning of the other differs by its length, although all of its
  // characters match.
  EXPECT_FALSE(sameDigest("ab12", "ab1"));
  // Two empty texts are equal: the lengths agree and no byte is left to compare.
  EXPECT_TRUE(sameDigest("", ""));
}
