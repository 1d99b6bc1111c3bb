/*
 * Holds both digest functions to known answers, compared as whole lower-case hex strings.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

// Published vectors: FIPS 180-2 for SHA-256, RFC 4231 test case 2 for HMAC.
TEST(Digest, Sha256HexMatchesThePublishedVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, HmacSha256HexMatchesRfc4231) {
  // The key comes first, then the message; swapped, they would give another digest.
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}
