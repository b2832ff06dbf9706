/*
 * Builds the length prefix that WriteData sends ahead of a record, and the error that writer and
 * reader share for lengths out of range.
 */
#include "wendle/common/encapsulation/encapsulation.hpp"

namespace wendle::common::encapsulation {

base::Error ErrTooLong() {
  static const base::Error e = base::Error::protocol("length prefix is too long");
  return e;
}

std::size_t encodePrefix(std::size_t n, bool data, std::uint8_t (&out)[3]) {
  const std::uint8_t kind = data ? 0x80 : 0x00;
  if (n < 64) {
    out[0] = static_cast<std::uint8_t>(kind | n);
    return 1;
  }
  if (n < 8192) {
    out[0] = static_cast<std::uint8_t>(kind | 0x40 | (n >> 7));
    out[1] = static_cast<std::uint8_t>(n & 0x7f);
    return 2;
  }
  // The middle byte's 0x80 announces one more byte: 20000 as data becomes 0xC1, 0x9C, 0x20.
  if (n <= kMaxRecordLength) {
    out[0] = static_cast<std::uint8_t>(kind | 0x40 | (n >> 14));
    out[1] = static_cast<std::uint8_t>(0x80 | ((n >> 7) & 0x7f));
    out[2] = static_cast<std::uint8_t>(n & 0x7f);
    return 3;
  }
  return 0;
}

}  // namespace wendle::common::encapsulation
