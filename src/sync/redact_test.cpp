/*
 * Checks glob matching and what output shows in place of a hidden value. A table of glob and key
 * pairs drives globMatches; the other tests call redactedValue and visible, with and without a
 * fingerprint key.
 */
#include "redact.h"

#include <gtest/gtest.h>

#include "sha256.h"

TEST(Redact, GlobsMatchWholeKeys) {
  struct Case {
    const char* glob;
    const char* key;
    bool matches;
  };
  const Case cases[] = {
      {"/app/password", "/app/password", true},
      {"/app/password", "/app/password2", false},
      {"/app/*", "/app/password", true},
      {"/app/*", "/app/db/password", false},  // `*` stays within a segment
      {"/app/*/password", "/app/db/password", true},
      {"/app/*_token", "/app/admin_token", true},
      {"/app/*_token", "/app/admin_token_ttl", false},
      {"/**/password", "/password", true},
      {"/**/password", "/app/password", true},
      {"/**/password", "/app/db/primary/password", true},
      {"/**/password", "/app/db/passwords", false},
      {"/**/password", "/app/db/mypassword", false},
      {"/app/**", "/app/a/b", true},
      {"/app/**", "/application", false},
      {"**/key", "/tls/key", true},
      {"**", "anything/at/all", true},
      {"/a/**/b/*", "/a/x/y/b/z", true},
      {"/a/**/b/*", "/a/b/z", true},
      {"/a/**/b/*", "/a/b/z/w", false},
      {"", "", true},
      {"", "/a", false},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each failing row by its glob and key.
  for (const Case& c : cases) EXPECT_EQ(c.matches, globMatches(c.glob, c.key)) << c.glob << " " << c.key;
  // "/x" does not match, so this holds only if the search goes on to the second glob.
  EXPECT_TRUE(isRedacted({"/x", "/**/secret"}, "/a/secret"));
  EXPECT_FALSE(isRedacted({}, "/a/secret"));
}

TEST(Redact, ShowsNoUnkeyedDigest) {
  Redaction plain{{"/**/password"}, ""};
  EXPECT_EQ("(redacted)", redactedValue(plain, "hunter2"));
  Visible shown = visible(plain, "/db/password", "hunter2");
  EXPECT_TRUE(shown.hidden);
  EXPECT_EQ("(redacted)", shown.text);
  // A caller that prints bytes without testing hidden still shows nothing of the value.
  EXPECT_TRUE(shown.bytes.empty());
  Visible open = visible(plain, "/db/host", "db1");
  EXPECT_FALSE(open.hidden);
  EXPECT_EQ("db1", open.bytes);
}

TEST(Redact, FingerprintsUnderAKeyOnly) {
  Redaction keyed{{"/**/password"}, "k1"};
  std::string fingerprint = redactedValue(keyed, "hunter2");
  // The context line is spelled out here because changing it changes every fingerprint, and
  // earlier output would no longer compare.
  EXPECT_EQ("(redacted, hmac:" + hmacSha256Hex("k1", "keyloom-sync redacted value\nhunter2").substr(0, 8) + ")",
            fingerprint);
  EXPECT_EQ(fingerprint, redactedValue(keyed, "hunter2"));  // two runs under one key compare
  EXPECT_NE(fingerprint, redactedValue(keyed, "hunter3"));
  // The globs can be empty: redactedValue reads only the key, and visible does the matching.
  EXPECT_NE(fingerprint, redactedValue(Redaction{{}, "k2"}, "hunter2"));
  EXPECT_EQ(std::string::npos, fingerprint.find(sha256Hex("hunter2").substr(0, 8)));
}
