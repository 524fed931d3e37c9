#include "launcher/util/base64.h"

#include <gtest/gtest.h>

#include "launcher/util/digest.h"

namespace palvorn::util {
namespace {

struct Vector {
  std::string bytes;
  std::string standard;
  std::string url_safe;
};

// RFC 4648 test vectors, plus bytes that use the two alphabet-specific symbols.
const Vector VECTORS[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
    {std::string("\0\0", 2), "AAA=", "AAA"},
};

TEST(Base64, EncodesAndDecodesBothForms) {
  for (const auto& v : VECTORS) {
    EXPECT_EQ(base64_encode(v.bytes), v.standard);
    EXPECT_EQ(base64_decode(v.standard), v.bytes) << v.standard;
    EXPECT_EQ(base64url_encode(v.bytes), v.url_safe);
    EXPECT_EQ(base64url_decode(v.url_safe), v.bytes) << v.url_safe;
  }
}

TEST(Base64, StrictDecodeRefusesAnythingButTheExactForm) {
  const char* bad[] = {
      "Zg",          // padding missing
      "Zg=",         // padding short
      "Zm9v=",       // padding after a full group
      "Zg===",       // too much padding
      "Z===",        // three padding characters
      "====",        // nothing but padding
      "Z=g=",        // padding in the middle
      "Zg==Zg==",    // data after the padding
      "Zm9v\n",      // line break at the end
      "Zm9v\nYmFy",  // line break inside
      " Zm9v",       // leading space
      "Zm9v YmFy",   // space inside
      "Zm9-",        // URL-safe symbol
      "Zm9_",        // URL-safe symbol
  };
  for (const char* text : bad) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
  EXPECT_EQ(base64_decode(std::string("Zm9v\0\0\0\0", 8)), std::nullopt);
  EXPECT_EQ(base64_decode("Zm\xc3\xa9v"), std::nullopt);
}

TEST(Base64, UrlSafeDecodeRefusesPaddingAndTheStandardSymbols) {
  for (const char* text : {"Zg==", "Zm8=", "+/+/", "ab/c", "A", "Zm9vY", "Zm 9v", "Zm9v\n"}) {
    EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
  }
}

TEST(Base64, RandomIdentifiersHaveTheirLengths) {
  // The controller secret (32 bytes) and controller session ids (24 bytes).
  std::string secret = base64url_encode(random_bytes(32));
  std::string session = base64url_encode(random_bytes(24));
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ(
      secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

}  // namespace
}  // namespace palvorn::util
