#include "agent/state/cidr.hpp"

#include <gtest/gtest.h>

namespace velmora::state {
namespace {

TEST(ParseCidr, GoodEntries) {
  struct Case {
    std::string entry;
    IpFamily family;
    std::uint8_t prefix;
  };
  const Case cases[] = {
      {"10.0.0.1", IpFamily::IPv4, 32},
      {"10.1.2.3/8", IpFamily::IPv4, 8},
      {"192.168.0.0/+16", IpFamily::IPv4, 16},
      {"0.0.0.0/0", IpFamily::IPv4, 0},
      {"1.2.3.4/032", IpFamily::IPv4, 32},
      {"  172.16.0.0/12\t", IpFamily::IPv4, 12},
      {"\u3000\u00a010.0.0.0/8\u2029", IpFamily::IPv4, 8},
      {"::1", IpFamily::IPv6, 128},
      {"::/0", IpFamily::IPv6, 0},
      {"fe80::/10", IpFamily::IPv6, 10},
      {"2001:db8::ffff:1.2.3.4/128", IpFamily::IPv6, 128},
  };
  for (const auto& c : cases) {
    auto r = parse_cidr(c.entry);
    ASSERT_TRUE(r) << c.entry << ": " << r.error().what();
    EXPECT_EQ(r->family, c.family) << c.entry;
    EXPECT_EQ(r->prefix_len, c.prefix) << c.entry;
  }
  auto host_bits = parse_cidr("10.1.2.3/8");
  ASSERT_TRUE(host_bits);
  EXPECT_EQ(host_bits->address[1], 1) << "host bits stay as written";
}

TEST(ParseCidr, BadEntriesNameTheTrimmedEntry) {
  struct Case {
    std::string entry;
    std::string error;
  };
  const Case cases[] = {
      {"", "not an IP address: "},
      {"   ", "not an IP address: "},
      {"example.com", "not an IP address: example.com"},
      {"10.0.0", "not an IP address: 10.0.0"},
      {"010.0.0.1", "not an IP address: 010.0.0.1"},
      {"256.0.0.1", "not an IP address: 256.0.0.1"},
      {"10.0.0.0 /8", "not an IP address: 10.0.0.0 /8"},
      {"fe80::1%eth0", "not an IP address: fe80::1%eth0"},
      {"/8", "not an IP address: /8"},
      {std::string("10.0.0.1\0", 9), std::string("not an IP address: 10.0.0.1\0", 28)},
      {" 192.168.0.0/ ", "bad prefix length: 192.168.0.0/"},
      {"192.168.0.0/+", "bad prefix length: 192.168.0.0/+"},
      {"192.168.0.0/-", "bad prefix length: 192.168.0.0/-"},
      {"192.168.0.0/-1", "bad prefix length: 192.168.0.0/-1"},
      {"192.168.0.0/++16", "bad prefix length: 192.168.0.0/++16"},
      {"192.168.0.0/1 6", "bad prefix length: 192.168.0.0/1 6"},
      {"192.168.0.0/8/8", "bad prefix length: 192.168.0.0/8/8"},
      {"10.0.0.0/300", "bad prefix length: 10.0.0.0/300"},
      {"10.0.0.0/99999999999999999999", "bad prefix length: 10.0.0.0/99999999999999999999"},
      {"10.0.0.0/33", "prefix length too large: 10.0.0.0/33"},
      {"::/129", "prefix length too large: ::/129"},
      {"::/255", "prefix length too large: ::/255"},
  };
  for (const auto& c : cases) {
    auto r = parse_cidr(c.entry);
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error().what(), c.error);
  }
}

TEST(ParseCidrList, FirstBadEntryEndsTheParse) {
  std::vector<std::string> good = {"10.0.0.0/8", "::1"};
  auto r = parse_cidr_list(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  std::vector<std::string> bad = {"10.0.0.0/8", "10.0.0.0/33", "nope"};
  auto e = parse_cidr_list(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().what(), "prefix length too large: 10.0.0.0/33");
}

TEST(PrefixMatch, ComparesWholeBytesThenTopBits) {
  IpBytes a{0b1010'1010, 0xFF};
  IpBytes b{0b1010'1011, 0x00};
  EXPECT_TRUE(prefix_match(a, b, 0));
  EXPECT_TRUE(prefix_match(a, b, 7));
  EXPECT_FALSE(prefix_match(a, b, 8));
  IpBytes c{0b1010'1010, 0b1000'0000};
  EXPECT_TRUE(prefix_match(a, c, 9));
  EXPECT_FALSE(prefix_match(a, c, 10));
  EXPECT_TRUE(prefix_match(a, a, 128));
}

std::vector<Cidr> list_of(std::vector<std::string> entries) {
  auto r = parse_cidr_list(entries);
  EXPECT_TRUE(r);
  return r ? *r : std::vector<Cidr>{};
}

TEST(CidrAllows, MatchesSourcesOfTheEntrysFamily) {
  struct Case {
    std::vector<std::string> list;
    std::string source;
    bool allowed;
  };
  const Case cases[] = {
      {{}, "not an address at all", true},
      {{"10.0.0.0/8"}, "not an address at all", false},
      {{"10.0.0.0/8"}, "", false},
      {{"10.1.2.3/8"}, "10.200.0.1", true},
      {{"10.1.2.3/8"}, "11.0.0.1", false},
      {{"10.0.0.1"}, "10.0.0.1", true},
      {{"10.0.0.1"}, " 10.0.0.1 ", true},
      {{"10.0.0.1"}, "10.0.0.2", false},
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"0.0.0.0/0"}, "::1", false},
      {{"0.0.0.0/0"}, "::ffff:10.0.0.1", false},
      {{"::/0"}, "2001:db8::1", true},
      {{"::/0"}, "127.0.0.1", false},
      {{"::ffff:0:0/96"}, "10.0.0.1", false},
      {{"2001:db8::/32"}, "2001:DB8:0:1::5", true},
      {{"2001:db8::/33"}, "2001:db8:8000::1", false},
      {{"192.168.1.0/25"}, "192.168.1.127", true},
      {{"192.168.1.0/25"}, "192.168.1.128", false},
      {{"10.0.0.0/8", "::1"}, "::1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cidr_allows(list_of(c.list), c.source), c.allowed)
        << c.source << " against " << (c.list.empty() ? "[]" : c.list.front());
  }
}

}  // namespace
}  // namespace velmora::state
