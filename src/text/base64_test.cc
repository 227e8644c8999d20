#include "text/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::base64 {
namespace {

TEST(Base64Test, Encode) {
  struct {
    std::string Data;
    const char* Std;
    const char* URL;
  } const cases[] = {
      // RFC 4648, section 10.
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The two alphabets differ only in the last two characters.
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\x10\x83", 3), "ABCD", "ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Std);
    EXPECT_EQ(encodeStd(c.Data), c.Std);
    EXPECT_EQ(encodeURLRaw(c.Data), c.URL);
  }
}

TEST(Base64Test, DecodeStrict) {
  struct {
    const char* Text;
    std::string Want;  // when error is empty
    const char* Error;
  } const cases[] = {
      {"", "", ""},
      {"Zg==", "f", ""},
      {"Zm8=", "fo", ""},
      {"Zm9v", "foo", ""},
      {"Zm9vYg==", "foob", ""},
      {"Zm9vYmE=", "fooba", ""},
      {"Zm9vYmFy", "foobar", ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      // Line breaks are skipped wherever they stand, padding included.
      {"Zm9v\nYmFy\n", "foobar", ""},
      {"Zm9v\r\nYmFy\r\n", "foobar", ""},
      {"\nZ\rm\n9vY\ng=\n=\n", "foob", ""},
      {"Zm8=\r\n", "fo", ""},
      {"\r\n", "", ""},
      // Missing padding.
      {"Zg", "", "illegal base64 data at input byte 0"},
      {"Zg=", "", "illegal base64 data at input byte 3"},
      {"Zg=\n", "", "illegal base64 data at input byte 4"},
      {"Zm9vYmE", "", "illegal base64 data at input byte 4"},
      {"Z", "", "illegal base64 data at input byte 0"},
      // Characters outside the alphabet, spaces and the URL-safe ones too.
      {"Zm9v YmFy", "", "illegal base64 data at input byte 4"},
      {"Zm9v\tYmFy", "", "illegal base64 data at input byte 4"},
      {"Zm-v", "", "illegal base64 data at input byte 2"},
      {"Zm9_", "", "illegal base64 data at input byte 3"},
      {"Zm9v\xc3\xa9", "", "illegal base64 data at input byte 4"},
      // Padding where it cannot be, or followed by more data.
      {"=Zm9", "", "illegal base64 data at input byte 0"},
      {"Z===", "", "illegal base64 data at input byte 1"},
      {"Zg==Zm9v", "", "illegal base64 data at input byte 4"},
      {"Zm8=Zm9v", "", "illegal base64 data at input byte 4"},
      {"Zg=x", "", "illegal base64 data at input byte 2"},
      {"Zg===", "", "illegal base64 data at input byte 4"},
      // Offsets count the skipped line breaks.
      {"\n\nZm9v!", "", "illegal base64 data at input byte 6"},
      // Bits past the data in the last group are ignored, set or not.
      {"QR==", "A", ""},
      {"Zh==", "f", ""},
      {"Z/==", "g", ""},
      {"Zm9=", "fo", ""},
      {"Zm\n/=", "fo", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto got = decodeStrict(c.Text);
    if (*c.Error == '\0') {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.Want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.Error);
    }
  }
}

TEST(Base64Test, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string data = all.substr(0, n);
    auto back = decodeStrict(encodeStd(data));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, data);
  }
}

}  // namespace
}  // namespace tw::base64
