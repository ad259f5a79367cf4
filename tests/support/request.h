// Requests and replies as bytes, the way tests write them: fields little-endian as on the link, a
// link string as its 16-bit count and its bytes, and a packet framed by its 16-bit data count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using TBytes = std::vector<uint8_t>;

struct TFields {
  TBytes Bytes;
  TFields& Byte(uint8_t value) {
    Bytes.push_back(value);
    return *this;
  }
  TFields& Int(int16_t value) {
    for (int i = 0; i < 2; ++i) Bytes.push_back(static_cast<uint16_t>(value) >> (8 * i) & 0xFF);
    return *this;
  }
  TFields& Long(int32_t value) {
    for (int i = 0; i < 4; ++i) Bytes.push_back(static_cast<uint32_t>(value) >> (8 * i) & 0xFF);
    return *this;
  }
  TFields& Str(const std::string& s) {
    Int(static_cast<int16_t>(s.size()));
    Bytes.insert(Bytes.end(), s.begin(), s.end());
    return *this;
  }
  TFields& Raw(const TBytes& bytes) {
    Bytes.insert(Bytes.end(), bytes.begin(), bytes.end());
    return *this;
  }
  operator TBytes() const { return Bytes; }
};

// A request's first field is its tag, a reply's its result byte.
inline TFields Tag(int32_t tag) { return TFields().Byte(static_cast<uint8_t>(tag)); }
inline TFields Reply(int32_t result) { return TFields().Byte(static_cast<uint8_t>(result)); }

// The packet on the link: the count of data bytes, then the data.
inline TBytes Framed(const TBytes& data) {
  TBytes bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}
