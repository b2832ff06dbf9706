/*
 * Checks STUN messages in both directions: a request is compared byte for byte, and responses are
 * decoded and their attributes read back. Valid input comes from a published test vector and from
 * a small builder that writes the header and padding. The error cases start from one good message
 * and damage it in a single way each, so the expected text names the check that must catch it.
 */
#include "platform/stun/stun.hpp"

#include <gtest/gtest.h>

namespace platform::stun {
namespace {

// RFC 5769 section 2.2: a Binding success response with XOR-MAPPED-ADDRESS 192.0.2.1:32853,
// SOFTWARE, MESSAGE-INTEGRITY and FINGERPRINT.
const base::Bytes kRfc5769Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
    0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
    0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
    0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99,
    0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b,
    0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// A success response with the given attributes (type, value), padded as RFC 5389 wants.
base::Bytes response(const TransactionId& id,
                     std::vector<std::pair<std::uint16_t, base::Bytes>> attrs) {
  // The body is built first because the header, written before it, carries its length.
  base::Bytes body;
  base::ByteWriter bw(body);
  for (auto& [type, value] : attrs) {
    bw.u16be(type).u16be(static_cast<std::uint16_t>(value.size())).bytes(value);
    // The attribute length counts the value alone, without this padding. A 3-byte value gets (4 -
    // 3) % 4 = 1 zero and an 8-byte one gets 4 % 4 = 0; the outer remainder keeps aligned values
    // from gaining four extra bytes.
    bw.zeros((4 - value.size() % 4) % 4);
  }
  base::Bytes out;
  base::ByteWriter w(out);
  // The length here includes the padding but not the 20 header bytes.
  w.u16be(kBindingSuccess).u16be(static_cast<std::uint16_t>(body.size())).u32be(kMagicCookie);
  w.bytes(id).bytes(body);
  return out;
}

TEST(Stun, BindingRequestBytes) {
  const TransactionId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const base::Bytes want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42,
                            1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Message m = Message::bindingRequest(id);
  EXPECT_EQ(base::Bytes(m.bytes().begin(), m.bytes().end()), want);
  EXPECT_EQ(m.type(), kBindingRequest);
  EXPECT_EQ(m.transactionId(), id);
  EXPECT_NE(newTransactionId(), newTransactionId());
}

TEST(Stun, Rfc5769Response) {
  auto m = Message::decode(kRfc5769Response);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->type(), kBindingSuccess);
  EXPECT_EQ(m->xorMappedAddress().value().toString(), "192.0.2.1:32853");
  // This value is 11 bytes long and is followed by one padding byte, which must not show up in the
  // text.
  EXPECT_EQ(base::asText(m->attribute(0x8022).value()), "test vector");
  EXPECT_FALSE(m->attribute(kAttrOtherAddress));
  EXPECT_EQ(m->address(kAttrOtherAddress).error().text(), "stun: attribute 0x802c not found");
}

TEST(Stun, AddressAttributes) {
  const TransactionId id = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  auto m = Message::decode(response(
      id, {{kAttrOtherAddress, {0x00, 0x01, 0x0d, 0x97, 127, 0, 0, 2}},
           {kAttrResponseOrigin, {0x00, 0x02, 0x0d, 0x96, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0, 0, 1}},
           {kAttrMappedAddress, {0x00, 0x03, 0, 1, 1, 2, 3, 4}},
           {0x0020, {0x00, 0x01, 0x01}}}));
  // Decoding succeeds although two of the attributes hold unusable addresses: values are judged
  // only when they are read as an address, so one bad attribute does not spoil the others.
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->transactionId(), id);
  // The port is big-endian: 0x0d97 is 13 * 256 + 151 = 3479.
  EXPECT_EQ(m->address(kAttrOtherAddress).value().toString(), "127.0.0.2:3479");
  EXPECT_EQ(m->address(kAttrResponseOrigin).value().toString(), "[2001:db8::1]:3478");
  EXPECT_EQ(m->address(kAttrMappedAddress).error().text(),
            "stun: attribute 0x0001 has an unknown address family");
  // Three bytes end in the middle of the port, before any address.
  EXPECT_EQ(m->xorMappedAddress().error().text(), "stun: attribute 0x0020 is malformed");
}

TEST(Stun, DecodeErrors) {
  const TransactionId id{};
  // This is 32 bytes: a 20-byte header, a 4-byte attribute header and an 8-byte value. The edits
  // below rely on these offsets.
  base::Bytes good = response(id, {{0x0020, {0x00, 0x01, 0x21, 0x12, 0x7f, 0x12, 0xa4, 0x43}}});
  ASSERT_TRUE(Message::decode(good));
  auto with = [&](auto edit) {
    base::Bytes b = good;
    edit(b);
    return b;
  };
  // The unaligned case cuts the datagram to 31 bytes and sets the length to 11, so the two agree
  // and only the multiple-of-four rule can refuse it. The last case makes the attribute claim 16
  // bytes where 8 remain, leaving the message length right.
  struct Case {
    const char* name;
    base::Bytes datagram;
    std::string_view error;
  } cases[] = {
      {"empty", {}, "stun: message too short"},
      {"short header", base::Bytes(good.begin(), good.begin() + 19), "stun: message too short"},
      {"top bits", with([](base::Bytes& b) { b[0] |= 0x80; }), "stun: not a STUN message"},
      {"cookie", with([](base::Bytes& b) { b[4] = 0x22; }), "stun: bad magic cookie"},
      {"longer than said", with([](base::Bytes& b) { b.push_back(0); b.push_back(0); b.push_back(0); b.push_back(0); }),
       "stun: length does not match the datagram"},
      {"cut short", base::Bytes(good.begin(), good.end() - 4), "stun: length does not match the datagram"},
      {"unaligned length", with([](base::Bytes& b) { b[3] = 0x0b; b.resize(31); }),
       "stun: length does not match the datagram"},
      {"attribute past the end", with([](base::Bytes& b) { b[23] = 0x10; }),
       "stun: truncated or malformed attributes"},
  };
  for (const auto& c : cases) {
    auto m = Message::decode(c.datagram);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace platform::stun
