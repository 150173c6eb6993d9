/*
 * Checks the reading and writing of IP addresses and networks as text. Texts go through a parser
 * into a value, and print turns that value back into text for comparison with a canonical form, so
 * one round trip shows both what is accepted and which bits came out. The ParseCase tables feed
 * two parameterized tests, one for byte text and one for IPv4 in UTF-16 units, so a new row is
 * checked by both. Addresses built from numbers by v6_groups test the writer without relying on
 * the parser.
 */
#include "format/ip_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace ipdex::format {
namespace {

// The returned length must agree with the terminator that was written, so a formatter that
// miscounts or leaves out the NUL is caught wherever a test prints. These are EXPECT checks
// because googletest's ASSERT macros do not compile in a function that returns a value.
std::string print(const IpAddress& address) {
  char buffer[kIpTextCapacity];
  const size_t length = format_ip_address(address, buffer, sizeof(buffer));
  EXPECT_EQ(length, std::strlen(buffer));
  return std::string(buffer, length);
}

std::string print(const Network& network) {
  char buffer[kNetworkTextCapacity];
  const size_t length = format_network(network, buffer, sizeof(buffer));
  EXPECT_EQ(length, std::strlen(buffer));
  return std::string(buffer, length);
}

struct ParseCase {
  const char* text;
  // The canonical text of the parsed address; nullptr when the text must be refused.
  const char* canonical;
  // Family expected after a successful parse. It has no effect when canonical is nullptr, so
  // refused rows simply carry false.
  bool is_v6;
};

// googletest finds this by argument-dependent lookup and shows the quoted text for a parameter;
// without it a ParseCase would be dumped as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseAddress : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseAddress, AcceptsExactlyTheAddressSyntax) {
  const ParseCase& c = GetParam();
  IpAddress address;
  address.bytes[0] = 0xEE;  // must stay untouched on refusal
  const bool ok = parse_ip_address(c.text, std::strlen(c.text), address);
  if (c.canonical == nullptr) {
    EXPECT_FALSE(ok) << "accepted: \"" << c.text << "\"";
    // For "1.2.3" a parser that stored octets as it read them would leave 1 here, so the marker
    // catches a partial write to the first byte.
    EXPECT_EQ(address.bytes[0], 0xEE);
    return;
  }
  // Stops the test on a refusal, since the checks below would otherwise compare an address that
  // was never parsed.
  ASSERT_TRUE(ok) << "refused: \"" << c.text << "\"";
  EXPECT_EQ(address.is_v6, c.is_v6);
  EXPECT_EQ(print(address), c.canonical);
}

TEST_P(ParseAddress, ReadsTheSameIpv4FromUtf16Units) {
  const ParseCase& c = GetParam();
  std::u16string units;
  // The tables hold ASCII only, so widening byte by byte gives the same text in UTF-16.
  for (const char* p = c.text; *p != '\0'; ++p) units.push_back(static_cast<char16_t>(*p));
  IpAddress address;
  address.bytes[0] = 0xEE;
  const bool ok = parse_ipv4_address(units.data(), units.size(), address);
  if (c.canonical == nullptr || c.is_v6) {
    EXPECT_FALSE(ok) << "accepted: \"" << c.text << "\"";
    EXPECT_EQ(address.bytes[0], 0xEE);
    return;
  }
  ASSERT_TRUE(ok) << "refused: \"" << c.text << "\"";
  EXPECT_FALSE(address.is_v6);
  EXPECT_EQ(print(address), c.canonical);
}

TEST(ParseAddress, RefusesUnitsBeyondAsciiInIpv4Text) {
  // Units whose low byte is a digit or a dot: only the whole unit may count.
  IpAddress address;
  for (const std::u16string& units :
       {std::u16string(u"\u0131.2.3.4"), std::u16string(u"1.2.3.\u0134"),
        std::u16string(u"1\u012e2.3.4"), std::u16string(u"\uff11.2.3.4")}) {
    EXPECT_FALSE(parse_ipv4_address(units.data(), units.size(), address));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseAddress,
    testing::Values(ParseCase{"1.2.3.4", "1.2.3.4", false}, ParseCase{"0.0.0.0", "0.0.0.0", false},
                    ParseCase{"255.255.255.255", "255.255.255.255", false},
                    ParseCase{"10.0.100.9", "10.0.100.9", false}, ParseCase{"::", "::", true},
                    ParseCase{"::1", "::1", true}, ParseCase{"1::", "1::", true},
                    ParseCase{"2001:DB8:0:0:0:0:0:1", "2001:db8::1", true},
                    ParseCase{"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", true},
                    ParseCase{"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", true},
                    // "::" standing for exactly one group, at either end or inside.
                    ParseCase{"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", true},
                    ParseCase{"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", true},
                    ParseCase{"1:2:3::5:6:7:8", "1:2:3:0:5:6:7:8", true},
                    ParseCase{"::ffff:1.2.3.4", "::ffff:1.2.3.4", true},
                    ParseCase{"::FFFF:102:304", "::ffff:1.2.3.4", true},
                    ParseCase{"64:ff9b::1.2.3.4", "64:ff9b::102:304", true},
                    ParseCase{"::1.2.3.4", "::102:304", true},
                    ParseCase{"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", true},
                    ParseCase{"1:2:3:4:5::1.2.3.4", "1:2:3:4:5:0:102:304", true}));

INSTANTIATE_TEST_SUITE_P(
    Refused, ParseAddress,
    testing::Values(
        ParseCase{"", nullptr, false}, ParseCase{"01.2.3.4", nullptr, false},
        ParseCase{"1.2.3.00", nullptr, false}, ParseCase{" 1.2.3.4", nullptr, false},
        ParseCase{"1.2.3.4 ", nullptr, false}, ParseCase{"1.2.3.4/24", nullptr, false},
        ParseCase{"1.2.3", nullptr, false}, ParseCase{"1.2.3.4.5", nullptr, false},
        ParseCase{"1.2.3.", nullptr, false}, ParseCase{"1..2.3", nullptr, false},
        ParseCase{"256.1.1.1", nullptr, false}, ParseCase{"1.2.3.1000", nullptr, false},
        ParseCase{"+1.2.3.4", nullptr, false}, ParseCase{"1.2.3.4:80", nullptr, false},
        ParseCase{"fe80::1%eth0", nullptr, false}, ParseCase{"[::1]", nullptr, false},
        ParseCase{"::1/128", nullptr, false}, ParseCase{"1:2:3:4:5:6:7:8:9", nullptr, false},
        ParseCase{"1:2:3:4:5:6:7", nullptr, false}, ParseCase{"1:2:3:4:5:6:7:8::", nullptr, false},
        ParseCase{"::1:2:3:4:5:6:7:8", nullptr, false}, ParseCase{":::", nullptr, false},
        ParseCase{"1::2::3", nullptr, false}, ParseCase{":1::", nullptr, false},
        ParseCase{"1::2:", nullptr, false}, ParseCase{":", nullptr, false},
        ParseCase{"12345::", nullptr, false}, ParseCase{"g::1", nullptr, false},
        ParseCase{"::1.2.3.04", nullptr, false}, ParseCase{"::1.2.3", nullptr, false},
        ParseCase{"::1.2.3.4:5", nullptr, false}, ParseCase{"1.2.3.4::", nullptr, false},
        ParseCase{"1:2:3:4:5:6:7:1.2.3.4", nullptr, false},
        ParseCase{"::ffff:1.2.3.4 ", nullptr, false}));

TEST(ParseAddress, UsesOnlyTheGivenLength) {
  // The text is not NUL-terminated where the length ends, as for strings cut from a larger buffer.
  const char text[] = "1.2.3.45";
  IpAddress address;
  // Length 7 ends before the final 5; a parser that searched for the NUL would read 1.2.3.45.
  ASSERT_TRUE(parse_ip_address(text, 7, address));
  EXPECT_EQ(print(address), "1.2.3.4");
  ASSERT_TRUE(parse_ip_address("::1:2", 3, address));
  EXPECT_EQ(print(address), "::1");
}

// Stores each group high byte first, so 0x2001 becomes 0x20, 0x01. Callers pass exactly eight
// groups; a ninth would run past the 16 address bytes.
IpAddress v6_groups(std::initializer_list<unsigned> groups) {
  IpAddress address;
  address.is_v6 = true;
  int i = 0;
  for (unsigned g : groups) {
    address.bytes[i++] = static_cast<uint8_t>(g >> 8);
    address.bytes[i++] = static_cast<uint8_t>(g);
  }
  return address;
}

TEST(FormatAddress, WritesRfc5952Text) {
  const struct {
    IpAddress address;
    const char* text;
  } cases[] = {
      {v6_groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {v6_groups({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6_groups({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6_groups({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {v6_groups({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {v6_groups({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},     // tie: first run
      {v6_groups({1, 0, 0, 2, 0, 0, 0, 4}), "1:0:0:2::4"},       // longer run wins
      {v6_groups({0, 1, 0, 1, 0, 1, 0, 1}), "0:1:0:1:0:1:0:1"},  // only single zeros
      {v6_groups({0xABCD, 0x0F0, 0, 0, 0, 0, 0xFFFF, 0}), "abcd:f0::ffff:0"},
      {v6_groups({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), "::ffff:1.2.3.4"},
      {v6_groups({0, 0, 0, 0, 0, 0xffff, 0, 0}), "::ffff:0.0.0.0"},
      {v6_groups({0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304}), "::ffff:0:102:304"},
  };
  for (const auto& c : cases) EXPECT_EQ(print(c.address), c.text);
}

TEST(FormatAddress, RefusesTooSmallBuffers) {
  IpAddress address;
  ASSERT_TRUE(parse_ip_address("255.255.255.255", 15, address));
  char buffer[16];
  // The size includes the NUL: 15 characters need 16 bytes, and with 15 the result is 0 instead of
  // a shortened text.
  EXPECT_EQ(format_ip_address(address, buffer, 16), 15u);
  EXPECT_EQ(format_ip_address(address, buffer, 15), 0u);

  Network network{address, 32};
  // With /32 the text has 18 characters and needs 19 bytes, so room for the address alone is not
  // enough.
  EXPECT_EQ(format_network(network, buffer, 16), 0u);
  // The longest IPv6 text with its longest prefix fits the agreed capacities.
  network.address = v6_groups({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff});
  network.prefix_length = 128;
  EXPECT_EQ(print(network), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128");
}

struct NetworkCase {
  const char* text;
  const char* printed;  // nullptr when refused
};

TEST(ParseNetwork, AcceptsOneOptionalPrefix) {
  const NetworkCase cases[] = {
      // Host bits are kept; masking is the walk's business.
      {"10.1.2.3/8", "10.1.2.3/8"},
      {"10.0.0.0/+8", "10.0.0.0/8"},
      {"10.0.0.0/08", "10.0.0.0/8"},
      {"10.0.0.0/0", "10.0.0.0/0"},
      {"10.0.0.0/32", "10.0.0.0/32"},
      {"10.0.0.0", "10.0.0.0/32"},
      {"::/0", "::/0"},
      {"::", "::/128"},
      {"2001:db8::/128", "2001:db8::/128"},
      {"::ffff:0:0/96", "::ffff:0.0.0.0/96"},
      {"::1.2.3.4/100", "::102:304/100"},
      {"10.0.0.0/33", nullptr},
      {"10.0.0.0/8/8", nullptr},
      {"::/129", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/+", nullptr},
      {"10.0.0.0/-8", nullptr},
      {"10.0.0.0/++8", nullptr},
      {"10.0.0.0/ 8", nullptr},
      {"10.0.0.0 /8", nullptr},
      {"10.0.0.0/8 ", nullptr},
      {"10.0.0.0/0x8", nullptr},
      {"10.0.0.0/99999999999999999999", nullptr},
      {"/8", nullptr},
      {"10.0.0/8", nullptr},
      {"not-an-address", nullptr},
      {"", nullptr},
  };
  for (const NetworkCase& c : cases) {
    Network network;
    const bool ok = parse_network(c.text, std::strlen(c.text), network);
    if (c.printed == nullptr) {
      EXPECT_FALSE(ok) << "accepted: \"" << c.text << "\"";
    } else if (!ok) {
      // Records the failure without leaving the loop, so the remaining rows still run, and the
      // unparsed network is not printed.
      ADD_FAILURE() << "refused: \"" << c.text << "\"";
    } else {
      EXPECT_EQ(print(network), c.printed) << c.text;
    }
  }
}

}  // namespace
}  // namespace ipdex::format
