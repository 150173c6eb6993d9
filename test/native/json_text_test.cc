/*
 * Checks the JSON text written for numbers, strings, bytes and whole encoded records against the
 * exact expected characters. Scalar helpers use a fresh buffer per call, while the record helper
 * starts with one byte present, to test that output is appended and that a failure leaves nothing
 * behind. Encoded maps are built byte by byte, which makes repeated keys, wrong counts and looping
 * pointers possible. The last test keeps one writer across several writes to show that what it
 * retains does not alter the text.
 */
#include "text/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "format/utf8.h"
#include "text/json_scalars.h"

namespace ipdex::format {
namespace {

std::string number_text(double value) {
  TextBuffer out;
  EXPECT_TRUE(append_json_number(out, value));
  return std::string(out.data(), out.size());
}

std::string string_text(const std::string& bytes, bool* non_ascii = nullptr) {
  TextBuffer out;
  bool wide = false;
  EXPECT_TRUE(append_json_string(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                 wide));
  if (non_ascii != nullptr) *non_ascii = wide;
  return std::string(out.data(), out.size());
}

std::string base64_text(const std::string& bytes) {
  TextBuffer out;
  EXPECT_TRUE(
      append_json_base64(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return std::string(out.data(), out.size());
}

// Digits are the fewest that read back as the same double, so a widened 0.1f shows
// 0.10000000149011612. Plain notation covers 1e-6 up to just below 1e21: 1e20 is written out, 1e-7
// is not. NaN and the infinities are quoted because JSON has no number for them.
TEST(JsonNumbers, PrintAsTheHostPrintsNumbers) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-17.0, "-17"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {9007199254740992.0, "9007199254740992"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {static_cast<double>(3.4028234663852886e38f), "3.4028234663852886e+38"},
      {static_cast<double>(1e-45f), "1.401298464324817e-45"},
      {std::nan(""), "\"NaN\""},
      {std::numeric_limits<double>::infinity(), "\"Infinity\""},
      {-std::numeric_limits<double>::infinity(), "\"-Infinity\""},
  };
  for (const auto& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.text;
}

// The 128-bit writer takes the high half first, so (1, 0) is 2^64, or 18446744073709551616. Going
// through a double would lose digits, as not every integer above 2^53 fits one.
TEST(JsonNumbers, WideIntegersAreExact) {
  const auto text = [](auto write) {
    TextBuffer out;
    EXPECT_TRUE(write(out));
    return std::string(out.data(), out.size());
  };
  const uint64_t max64 = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(text([&](TextBuffer& o) { return append_json_uint64(o, max64); }),
            "18446744073709551615");
  EXPECT_EQ(text([&](TextBuffer& o) { return append_json_uint128(o, 0, 0); }), "0");
  EXPECT_EQ(text([&](TextBuffer& o) { return append_json_uint128(o, 1, 0); }),
            "18446744073709551616");
  EXPECT_EQ(text([&](TextBuffer& o) { return append_json_uint128(o, max64, max64); }),
            "340282366920938463463374607431768211455");
  EXPECT_EQ(text([&](TextBuffer& o) { return append_json_int32(o, INT32_MIN); }), "-2147483648");
}

TEST(JsonStrings, EscapeAsJsonStringifyDoes) {
  EXPECT_EQ(string_text(""), "\"\"");
  EXPECT_EQ(string_text("plain text"), "\"plain text\"");
  EXPECT_EQ(string_text("\"\\\b\f\n\r\t"), "\"\\\"\\\\\\b\\f\\n\\r\\t\"");
  // The length 4 is given because the first byte is NUL, which would otherwise end the literal at
  // once. 0x7F is not escaped, unlike the bytes below 0x20.
  EXPECT_EQ(string_text(std::string("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
  EXPECT_EQ(string_text("/<>'"), "\"/<>'\"");
  bool non_ascii = true;
  EXPECT_EQ(string_text("abc", &non_ascii), "\"abc\"");
  EXPECT_FALSE(non_ascii);
  // Well-formed UTF-8 (U+2028 included) stays raw.
  EXPECT_EQ(string_text("M\xc3\xbcnchen \xe2\x80\xa8 \xf0\x9f\x98\x80", &non_ascii),
            "\"M\xc3\xbcnchen \xe2\x80\xa8 \xf0\x9f\x98\x80\"");
  EXPECT_TRUE(non_ascii);
}

// One replacement stands for each longest prefix that could still begin a valid sequence, and for
// each byte that fits nowhere. F0 9F 98 is such a prefix and gives one; 80 may not follow E0, so
// E0 80 80 gives three.
TEST(JsonStrings, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"\xff", r},
      {"\xc0\xaf", r + r},                    // overlong
      {"\xe0\x80\x80", r + r + r},            // overlong, three bytes
      {"\xed\xa0\x80", r + r + r},            // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},    // past U+10FFFF
      {"\xf0\x9f\x98", r},                    // cut short: one maximal subpart
      {"a\xe2\x82z", "a" + r + "z"},          // cut short inside the text
      {"\xc3", r},                            // a lead byte at the end
      {"\x80\x80", r + r},                    // lone continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(string_text(c.bytes), "\"" + c.text + "\"") << c.bytes;
}

TEST(JsonStrings, WrittenTextWidensToUtf16) {
  const std::string text = "{\"en\":\"Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80 and more ascii\"}";
  const std::u16string expected = u"{\"en\":\"Z\u00fcrich \u6771\u4eac \U0001F600 and more ascii\"}";
  // One unit per input byte is enough, since no UTF-8 sequence yields more UTF-16 units than it
  // has bytes; the four bytes of U+1F600 become two units.
  std::u16string units(text.size(), u'\0');
  size_t count = 0;
  ASSERT_TRUE(widen_utf8(reinterpret_cast<const uint8_t*>(text.data()), text.size(), units.data(),
                         count));
  units.resize(count);
  EXPECT_EQ(units, expected);
  // A sequence cut short by the end is refused rather than read past.
  EXPECT_FALSE(widen_utf8(reinterpret_cast<const uint8_t*>("ab\xf0\x9f"), 4, units.data(), count));
}

// One leftover byte pads with two equals signs, two leftover bytes with one. FB FF BF splits into
// the six-bit values 62, 63, 62, 63, which picks out the alphabet with + and /.
TEST(JsonBytes, Base64AsBuffersWriteIt) {
  EXPECT_EQ(base64_text(""), "\"\"");
  EXPECT_EQ(base64_text("f"), "\"Zg==\"");
  EXPECT_EQ(base64_text("fo"), "\"Zm8=\"");
  EXPECT_EQ(base64_text("foo"), "\"Zm9v\"");
  EXPECT_EQ(base64_text("foobar"), "\"Zm9vYmFy\"");
  EXPECT_EQ(base64_text(std::string("\xfb\xff\xbf", 3)), "\"+/+/\"");
}

// A map of `entries` short-string keys to uint16 values, as the encoding writes them.
std::vector<uint8_t> map_of(const std::vector<std::pair<std::string, uint8_t>>& entries) {
  // The count has only the low five bits of this byte, so keep maps small; the largest built here
  // has 21 entries and starts with 0xF5. Repeated keys count separately.
  std::vector<uint8_t> b{static_cast<uint8_t>(0xE0 | entries.size())};
  for (const auto& [key, value] : entries) {
    b.push_back(static_cast<uint8_t>(0x40 | key.size()));
    b.insert(b.end(), key.begin(), key.end());
    b.push_back(0xA1);
    b.push_back(value);
  }
  return b;
}

std::string record_text(const std::vector<uint8_t>& bytes, Status* failure = nullptr) {
  JsonWriter writer;
  TextBuffer out;
  // Stands for text written earlier: start must then be 1, and after a failure the size must be
  // back to 1.
  out.append("x", 1);
  JsonText text;
  Status status = writer.write_record(bytes.data(), bytes.size(), 0, out, text);
  if (!status.ok()) {
    EXPECT_EQ(out.size(), 1u);
    if (failure != nullptr) *failure = std::move(status);
    return "";
  }
  EXPECT_EQ(text.start, 1u);
  return std::string(out.data() + text.start, text.length);
}

// Canonical integers below 4294967295 come first in ascending order, then the other keys in order
// of first appearance, 4294967295 and 01 among them. A repeated key keeps its first place and
// takes its last value, so x is 7 yet precedes 4294967295.
TEST(JsonMaps, KeysAreListedAsTheHostObjectListsThem) {
  EXPECT_EQ(record_text(map_of({{"b", 1}, {"a", 2}})), "{\"b\":1,\"a\":2}");
  EXPECT_EQ(record_text(map_of({{"b", 1}, {"a", 2}, {"b", 3}})), "{\"b\":3,\"a\":2}");
  EXPECT_EQ(record_text(map_of({{"x", 1}, {"17", 2}, {"0", 3}, {"4294967295", 4},
                                {"4294967294", 5}, {"01", 6}, {"x", 7}})),
            "{\"0\":3,\"17\":2,\"4294967294\":5,\"x\":7,\"4294967295\":4,\"01\":6}");
  // Many keys, with one repeated far apart.
  std::vector<std::pair<std::string, uint8_t>> many;
  for (int i = 0; i < 20; ++i) many.push_back({"k" + std::to_string(i), static_cast<uint8_t>(i)});
  // Sixteen other keys lie between the two k3 entries, so comparing neighbours would miss the
  // repeat.
  many.push_back({"k3", 99});
  std::string expected = "{";
  for (int i = 0; i < 20; ++i) {
    expected += "\"k" + std::to_string(i) + "\":" + std::to_string(i == 3 ? 99 : i) + ",";
  }
  expected.back() = '}';
  EXPECT_EQ(record_text(map_of(many)), expected);
}

// Repeats must be found on the text as written, not on the raw bytes: FF and FE differ but give
// the same name, so one entry remains with the later value, 2.
TEST(JsonMaps, KeysTheHostReadsAlikeAreOneKey) {
  // Two different ill-formed keys that both read as U+FFFD.
  const std::vector<uint8_t> bytes{0xE2, 0x41, 0xFF, 0xA1, 0x01, 0x41, 0xFE, 0xA1, 0x02};
  EXPECT_EQ(record_text(bytes), "{\"\xef\xbf\xbd\":2}");
}

TEST(JsonMaps, FailuresAreTheDecodersAndLeaveTheBufferAsItWas) {
  Status failure;
  // A map announcing two entries but holding one.
  std::vector<uint8_t> bytes = map_of({{"a", 1}});
  bytes[0] = 0xE2;
  EXPECT_EQ(record_text(bytes, &failure), "");
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.message(), "unexpected end of buffer");
  // A pointer to itself, followed until the depth limit.
  const std::vector<uint8_t> loop{0x20, 0x00};
  EXPECT_EQ(record_text(loop, &failure), "");
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.kind(), ErrorKind::kInvalidDatabase);
}

TEST(JsonMaps, KeptContainersGiveTheTextOfAFreshWrite) {
  // At 0 a shared map {"s": "x" * 20}; at 24 a record reaching it three times through pointers.
  std::vector<uint8_t> bytes{0xE1, 0x41, 's', 0x54};
  bytes.insert(bytes.end(), 20, 'x');
  const size_t record = bytes.size();
  bytes.insert(bytes.end(), {0xE3, 0x41, 'a', 0x20, 0x00, 0x41, 'b', 0x20, 0x00, 0x41, 'c', 0x20,
                             0x00});
  const std::string shared = "{\"s\":\"" + std::string(20, 'x') + "\"}";
  const std::string expected = "{\"a\":" + shared + ",\"b\":" + shared + ",\"c\":" + shared + "}";
  // One writer serves all rounds while buffers and decoders are new, so text it kept must still
  // come out right in a different buffer.
  JsonWriter writer;
  for (int round = 0; round < 3; ++round) {
    TextBuffer out;
    JsonText text;
    DataSectionDecoder decoder(bytes.data(), bytes.size(), record);
    ASSERT_TRUE(writer.write_value(decoder, 7, out, text).ok());
    EXPECT_EQ(std::string(out.data() + text.start, text.length), expected);
  }
  // Other bytes at the same address under another serial: nothing kept before is taken.
  bytes[4] = 'y';
  TextBuffer out;
  JsonText text;
  DataSectionDecoder decoder(bytes.data(), bytes.size(), record);
  ASSERT_TRUE(writer.write_value(decoder, 8, out, text).ok());
  EXPECT_NE(std::string(out.data() + text.start, text.length).find("yxxx"), std::string::npos);
}

}  // namespace
}  // namespace ipdex::format
