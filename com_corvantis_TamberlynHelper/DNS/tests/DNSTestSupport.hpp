// Wire-format builders and fixture loading for the DNS tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "com_corvantis_TamberlynHelper/DNS/DNSMessageBuffer.hpp"

namespace tamberlyn::helper::dns::testing {

// Appends DNS wire pieces; names are written uncompressed unless pointer() is used.
struct Wire {
  Data bytes;

  Wire& u8(std::uint8_t v) { bytes.push_back(v); return *this; }
  Wire& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  Wire& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
  Wire& raw(std::initializer_list<std::uint8_t> more) { bytes.insert(bytes.end(), more); return *this; }
  Wire& raw(const Data& more) { bytes.insert(bytes.end(), more.begin(), more.end()); return *this; }
  Wire& label(const std::string& text) {
    u8(static_cast<std::uint8_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  // "a.b" as its labels and the root byte; "" is the root alone.
  Wire& name(const std::string& dotted) {
    std::size_t start = 0;
    while (!dotted.empty()) {
      std::size_t dot = dotted.find('.', start);
      label(dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return u8(0);
  }
  Wire& pointer(std::uint16_t offset) { return u16(static_cast<std::uint16_t>(0xC000 | offset)); }
  Wire& header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns,
               std::uint16_t ar) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  Wire& question(const std::string& dotted, std::uint16_t type, std::uint16_t dnsClass = 1) {
    return name(dotted).u16(type).u16(dnsClass);
  }
  // A record with an uncompressed name.
  Wire& record(const std::string& dotted, std::uint16_t type, std::uint16_t dnsClass, std::uint32_t ttl,
               const Data& rdata) {
    name(dotted).u16(type).u16(dnsClass).u32(ttl).u16(static_cast<std::uint16_t>(rdata.size()));
    return raw(rdata);
  }
  // EDNS with a 4096-byte payload size in the class field.
  Wire& opt(const std::string& dotted = "") { return record(dotted, 41, 4096, 0, {}); }

  std::size_t size() const { return bytes.size(); }
  DNSMessageBuffer buffer() const { return DNSMessageBuffer(bytes); }
};

// A fixture of tests/fixtures: hex digits, white space ignored.
inline Data loadHexFixture(const std::string& fileName) {
  std::ifstream in(std::string(TAMBERLYN_TEST_DIR) + "/fixtures/" + fileName);
  if (!in) throw std::runtime_error("missing fixture " + fileName);
  std::string digits;
  char c;
  while (in.get(c)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  if (digits.size() % 2 != 0) throw std::runtime_error("odd hex fixture " + fileName);
  Data out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace tamberlyn::helper::dns::testing
