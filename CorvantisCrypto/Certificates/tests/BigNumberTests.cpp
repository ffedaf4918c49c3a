#include "CorvantisCrypto/Certificates/BigNumber.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/CertificateTestSupport.hpp"

namespace corvantis::crypto {
namespace {

using test::ScratchFolder;

std::string show(const std::optional<BigNumber>& n) { return n ? n->description() : "none"; }

std::string showBytes(const std::optional<std::vector<std::uint8_t>>& data) {
  return data ? "[" + test::hex(*data) + "]" : "none";
}

// Operands as (text, radix): signs, zero, word boundaries and numbers far beyond 64 bits.
const std::vector<std::pair<std::string, int>> kOperands = {
    {"0", 10},
    {"1", 10},
    {"-1", 10},
    {"2", 10},
    {"-2", 10},
    {"3", 10},
    {"7", 10},
    {"-7", 10},
    {"12", 10},
    {"255", 10},
    {"65536", 10},
    {"-4096", 10},
    {"9223372036854775807", 10},
    {"9223372036854775808", 10},
    {"-9223372036854775808", 10},
    {"18446744073709551616", 10},
    {"-170141183460469231731687303715884105727", 10},
    {"8f3a51c2d9e07b64a1f2c3d4e5f60718293a4b5c6d7e8f90", 16},
    {"-1fffffffffffffffffffffffffffffffffffffffffff", 16},
    // The 1536-bit MODP prime of RFC 3526, the modulus the obfuscation handshake uses.
    {"FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
     "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
     "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
     "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA237327FFFFFFFFFFFFFFFF",
     16},
};

const std::string kOracle = R"PY(
import sys
ops = [int(line.split()[0], int(line.split()[1])) for line in open(sys.argv[1]) if line.strip()]
def none(v): return "none" if v is None else str(v)
def tdiv(a, b):
    q = abs(a) // abs(b)
    if (a < 0) != (b < 0): q = -q
    return q, a - q * b
def residue(a, m):
    m = abs(m)
    return None if m == 0 else a % m
def inverse(a, m):
    m = abs(m)
    if m <= 1: return None
    try: return pow(a % m, -1, m)
    except ValueError: return None
def power(a, e, m):
    m = abs(m)
    if e < 0 or m == 0: return None
    return pow(a % m, e, m)
def hexa(a, upper):
    t = format(abs(a), "X" if upper else "x")
    return ("-" if a < 0 else "") + t
def be(a, n):
    if a < 0 or a.bit_length() > 8 * n: return "none"
    return "[" + a.to_bytes(n, "big").hex() + "]"
def bits(a, i):
    m = abs(a)
    sign = -1 if a < 0 else 1
    words = (m.bit_length() + 63) // 64
    cleared = (i // 64 < words, sign * (m & ~(1 << i)) if i // 64 < words else a)
    return "%d %s %s %d" % ((m >> i) & 1, str(sign * (m | (1 << i))), str(cleared[1]), int(cleared[0]))
n = len(ops)
for i, a in enumerate(ops):
    m = abs(a)
    data = m.to_bytes((m.bit_length() + 7) // 8, "big").hex()
    iv = a if -2**63 <= a < 2**63 else None
    print("value %d: %s %s %s [%s] %s %d %d" % (i, a, hexa(a, False), hexa(a, True), data, none(iv), m.bit_length(), m & 1))
    print("be %d: %s" % (i, " ".join(be(a, k) for k in (0, 1, 2, 3, 8, 24))))
    print("bits %d: %s" % (i, " | ".join(bits(a, k) for k in (0, 1, 7, 63, 64, 70, 200))))
    for j, b in enumerate(ops):
        qr = "none none" if b == 0 else "%d %d" % tdiv(a, b)
        c = ops[(i + j + 1) % n]
        anded = str(a & b) if a >= 0 and b >= 0 else "-"
        print("pair %d %d: %d %d %d %s %s %s %s %s" % (i, j, a + b, a - b, a * b, qr, none(residue(a, b)),
              none(inverse(a, b)), none(power(a, b, c)), anded))
)PY";

std::string bitsLine(const BigNumber& a, std::int64_t index) {
  BigNumber set = a.copy();
  BigNumber cleared = a.copy();
  const bool setResult = set.setBit(index);
  const bool clearResult = cleared.clearBit(index);
  EXPECT_TRUE(setResult);
  std::ostringstream line;
  line << a.isBitSet(index) << " " << set.description() << " " << cleared.description() << " " << clearResult;
  return line.str();
}

// Every operation on every pair of operands, against Python's integers with the same sign rules.
TEST(BigNumberTest, MatchesPythonIntegers) {
  ScratchFolder scratch;
  std::string operandFile;
  for (const auto& [text, radix] : kOperands) operandFile += text + " " + std::to_string(radix) + "\n";
  scratch.write("operands.txt", operandFile);
  scratch.write("oracle.py", kOracle);
  auto oracle = test::runCommand("python3 " + (scratch.path() / "oracle.py").string() + " " +
                                 (scratch.path() / "operands.txt").string());
  ASSERT_EQ(oracle.exitCode, 0);

  std::vector<BigNumber> ops;
  for (const auto& [text, radix] : kOperands) {
    auto parsed = BigNumber::fromString(text, radix);
    ASSERT_TRUE(parsed) << text;
    ops.push_back(*parsed);
  }

  std::ostringstream mine;
  const std::size_t n = ops.size();
  for (std::size_t i = 0; i < n; ++i) {
    const BigNumber& a = ops[i];
    auto iv = a.intValue();
    mine << "value " << i << ": " << a.description() << " " << toString(a, 16, false) << " " << toString(a, 16, true)
         << " [" << test::hex(a.data()) << "] " << (iv ? std::to_string(*iv) : "none") << " " << a.bitCount() << " "
         << a.isOdd() << "\n";
    mine << "be " << i << ":";
    for (int length : {0, 1, 2, 3, 8, 24}) mine << " " << showBytes(a.bigEndianData(length));
    mine << "\n";
    mine << "bits " << i << ": ";
    bool first = true;
    for (int index : {0, 1, 7, 63, 64, 70, 200}) {
      mine << (first ? "" : " | ") << bitsLine(a, index);
      first = false;
    }
    mine << "\n";
    for (std::size_t j = 0; j < n; ++j) {
      const BigNumber& b = ops[j];
      const BigNumber& c = ops[(i + j + 1) % n];
      auto qr = a.quotientAndRemainder(b);
      mine << "pair " << i << " " << j << ": " << (a + b).description() << " " << (a - b).description() << " "
           << (a * b).description() << " "
           << (qr ? qr->quotient.description() + " " + qr->remainder.description() : "none none") << " "
           << show(a.modulo(b)) << " " << show(a.inverse(b)) << " " << show(a.power(b, c)) << " "
           << (!a.isNegative() && !b.isNegative() ? (a & b).description() : "-") << "\n";
    }
  }

  std::istringstream expected(oracle.output);
  std::istringstream actual(mine.str());
  std::string expectedLine;
  std::string actualLine;
  int compared = 0;
  while (std::getline(expected, expectedLine)) {
    ASSERT_TRUE(std::getline(actual, actualLine)) << "missing line for " << expectedLine;
    EXPECT_EQ(actualLine, expectedLine);
    ++compared;
  }
  EXPECT_FALSE(std::getline(actual, actualLine)) << "extra line " << actualLine;
  EXPECT_EQ(compared, static_cast<int>(n * (n + 3)));
}

TEST(BigNumberTest, ReadsText) {
  struct Case {
    std::string text;
    int radix;
    std::optional<std::string> decimal;
  };
  const std::vector<Case> cases = {
      {" +00ff\t\n", 16, "255"},
      {"-0", 16, "0"},
      {"-0", 10, "0"},
      {"--5", 16, std::nullopt},
      {"+-5", 10, std::nullopt},
      {"0x1f", 16, std::nullopt},
      {"1 000", 10, std::nullopt},
      {"", 16, std::nullopt},
      {"  \n", 10, std::nullopt},
      {"-", 10, std::nullopt},
      {"+", 16, std::nullopt},
      {"FFFFFFFFFFFFFFFF", 16, "18446744073709551615"},
      {"ff", 10, std::nullopt},
      {"12", 8, std::nullopt},
      {"0", 8, std::nullopt},
      {"-00042", 10, "-42"},
      {"1é", 16, std::nullopt},
      {"\xC2\xA0\xE2\x80\xA8 42\xE3\x80\x80\r\n", 10, "42"},  // no-break space, line separator, ideographic space
      {"4\xC2\xA0" "2", 10, std::nullopt},
      {"\xE2\x80\x8B" "42", 10, std::nullopt},  // a zero-width space is not white space
  };
  for (const auto& c : cases) {
    auto number = BigNumber::fromString(c.text, c.radix);
    EXPECT_EQ(number ? std::optional<std::string>(number->description()) : std::nullopt, c.decimal)
        << "'" << c.text << "' radix " << c.radix;
    if (number && number->isZero()) {
      EXPECT_FALSE(number->isNegative());
    }
  }
  // A slice of a longer text reads only the slice.
  std::string_view longer = "12345";
  EXPECT_EQ(show(BigNumber::fromString(longer.substr(1, 3), 10)), "234");
  EXPECT_EQ(show(BigNumber::fromHexString("-1000")), "-4096");
}

TEST(BigNumberTest, WritesText) {
  EXPECT_EQ(toString(BigNumber(15), 16, false), "f");
  EXPECT_EQ(toString(BigNumber(15), 16, true), "F");
  EXPECT_EQ(toString(BigNumber(0), 16, true), "0");
  EXPECT_EQ(toString(BigNumber(-4096), 16, false), "-1000");
  EXPECT_EQ(toString(BigNumber(256), 16, false), "100");
  EXPECT_EQ(BigNumber(255).string(2, false), std::nullopt);
  EXPECT_EQ(toString(BigNumber(255), 2, false), "0");
  EXPECT_EQ(BigNumber(255).debugDescription(), "255 (8 bits)");
  EXPECT_EQ(BigNumber().debugDescription(), "0 (0 bits)");
  EXPECT_EQ(BigNumber(-42).string(10, true), "-42");
}

TEST(BigNumberTest, IntegerConstructorsAndIntValue) {
  EXPECT_EQ(BigNumber(std::numeric_limits<std::uint64_t>::max()).description(), "18446744073709551615");
  EXPECT_EQ(BigNumber(std::numeric_limits<std::int64_t>::min()).description(), "-9223372036854775808");
  EXPECT_EQ(BigNumber(static_cast<short>(-3)).description(), "-3");
  EXPECT_EQ(BigNumber(std::numeric_limits<std::int64_t>::min()).intValue(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(static_cast<std::int64_t>(BigNumber(-77)), -77);
  // Unsigned operands keep their value rather than wrapping to a negative 64-bit integer.
  EXPECT_EQ((BigNumber(1) + std::numeric_limits<std::uint64_t>::max()).description(), "18446744073709551616");
  EXPECT_EQ((5 - BigNumber(7)).description(), "-2");
  EXPECT_EQ((BigNumber(6) * -7).description(), "-42");
  EXPECT_TRUE(BigNumber(-2) < BigNumber(-1));
  EXPECT_TRUE(BigNumber(0) >= -1);
  EXPECT_EQ(BigNumber(3), 3);
}

TEST(BigNumberTest, Bytes) {
  EXPECT_EQ(show(BigNumber::fromData(test::unhex("000001"))), "1");
  auto emptyNegative = BigNumber::fromData({}, true);
  ASSERT_TRUE(emptyNegative);
  EXPECT_TRUE(emptyNegative->isZero());
  EXPECT_FALSE(emptyNegative->isNegative());
  EXPECT_EQ(show(BigNumber::fromData(test::unhex("80"), true)), "-128");
  auto zeroBytesNegative = BigNumber::fromData(test::unhex("0000"), true);
  ASSERT_TRUE(zeroBytesNegative);
  EXPECT_FALSE(zeroBytesNegative->isNegative());
  EXPECT_EQ(zeroBytesNegative->description(), "0");

  EXPECT_TRUE(BigNumber(0).data().empty());
  EXPECT_EQ(test::hex(BigNumber(65536).data()), "010000");
  EXPECT_EQ(test::hex(BigNumber(-255).data()), "ff");
  EXPECT_EQ(BigNumber(65536).bigEndianData(2), std::nullopt);
  EXPECT_EQ(showBytes(BigNumber(65536).bigEndianData(3)), "[010000]");
  EXPECT_EQ(showBytes(BigNumber(1).bigEndianData(4)), "[00000001]");
  EXPECT_EQ(showBytes(BigNumber(0).bigEndianData(0)), "[]");
  EXPECT_EQ(BigNumber(256).bigEndianData(1), std::nullopt);
  EXPECT_EQ(BigNumber(-1).bigEndianData(8), std::nullopt);
  EXPECT_EQ(BigNumber(1).bigEndianData(-1), std::nullopt);

  // A 192-byte public value keeps its leading zero bytes.
  std::vector<std::uint8_t> key(192, 0);
  key[5] = 0x42;
  key[191] = 0x01;
  auto number = BigNumber::fromData(key);
  ASSERT_TRUE(number);
  EXPECT_EQ(number->bigEndianData(192), key);
}

TEST(BigNumberTest, NamedEdgeCases) {
  auto qr = BigNumber(-7).quotientAndRemainder(2);
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->quotient.description(), "-3");
  EXPECT_EQ(qr->remainder.description(), "-1");
  EXPECT_FALSE(BigNumber(7).quotientAndRemainder(0));
  EXPECT_EQ(show(BigNumber(-7).modulo(3)), "2");
  EXPECT_EQ(show(BigNumber(7).modulo(-3)), "1");
  EXPECT_EQ(show(BigNumber(-7).modulo(0)), "none");
  EXPECT_EQ(show(BigNumber(3).inverse(1)), "none");
  EXPECT_EQ(show(BigNumber(3).inverse(-7)), "5");
  EXPECT_EQ(show(BigNumber(2).inverse(4)), "none");
  EXPECT_EQ(show(BigNumber(5).power(0, 1)), "0");
  EXPECT_EQ(show(BigNumber(5).power(0, 7)), "1");
  EXPECT_EQ(show(BigNumber(3).power(-1, 7)), "none");
  EXPECT_EQ(show(BigNumber(3).power(2, -7)), "2");
  EXPECT_EQ(show(BigNumber(3).power(2, 0)), "none");
  EXPECT_EQ((BigNumber(12) & BigNumber(10)).description(), "8");
  EXPECT_EQ((BigNumber(0) & BigNumber(5)).description(), "0");
  EXPECT_EQ((BigNumber(255) & BigNumber(65280)).description(), "0");
  EXPECT_EQ((BigNumber(0) & BigNumber(0)).description(), "0");
  EXPECT_EQ((-BigNumber(0)).isNegative(), false);
  EXPECT_EQ((-BigNumber(5)).description(), "-5");
  EXPECT_EQ(BigNumber(-5).magnitude().description(), "5");
  EXPECT_EQ(BigNumber(std::numeric_limits<std::int64_t>::max()) + 1, *BigNumber::fromString("9223372036854775808", 10));
  EXPECT_EQ((BigNumber(-7) / BigNumber(2)).description(), "-3");
  EXPECT_EQ((BigNumber(-7) % BigNumber(2)).description(), "-1");
}

TEST(BigNumberTest, Bits) {
  EXPECT_FALSE(BigNumber(1).isBitSet(-1));
  EXPECT_FALSE(BigNumber(1).setBit(-1));
  EXPECT_FALSE(BigNumber(1).clearBit(-1));
  BigNumber zero;
  EXPECT_TRUE(zero.setBit(70));
  EXPECT_EQ(zero.description(), "1180591620717411303424");
  BigNumber one(1);
  EXPECT_FALSE(one.clearBit(70));
  EXPECT_EQ(one.description(), "1");
  EXPECT_TRUE(one.clearBit(0));
  EXPECT_TRUE(one.isZero());
  EXPECT_FALSE(BigNumber().clearBit(0));
  BigNumber minusOne(-1);
  EXPECT_TRUE(minusOne.clearBit(0));
  EXPECT_EQ(minusOne.description(), "0");
  EXPECT_FALSE(minusOne.isNegative());
  EXPECT_FALSE(BigNumber(4).isOdd());
  EXPECT_TRUE(BigNumber(-3).isOdd());
  EXPECT_FALSE(BigNumber(0).isOdd());
}

TEST(BigNumberTest, HandlesShareTheObjectUntilReassigned) {
  BigNumber a(100);
  BigNumber held = a;
  a += 1;
  EXPECT_EQ(a.description(), "101");
  EXPECT_EQ(held.description(), "100");
  a -= 2;
  a *= 3;
  a /= 4;
  a %= 50;
  EXPECT_EQ(a.description(), "24");  // ((101 - 2) * 3) / 4 = 74; 74 % 50
  EXPECT_EQ(held.description(), "100");

  // Bit changes are made in place and seen through every handle; copy() is independent.
  BigNumber shared = held;
  BigNumber independent = held.copy();
  ASSERT_TRUE(shared.setBit(0));
  EXPECT_EQ(held.description(), "101");
  EXPECT_EQ(independent.description(), "100");
}

TEST(BigNumberDeathTest, BrokenPreconditionsStopTheProcess) {
  EXPECT_DEATH((void)(BigNumber(1) / BigNumber(0)), "");
  EXPECT_DEATH((void)(BigNumber(1) % BigNumber(0)), "");
  EXPECT_DEATH((void)(BigNumber(-1) & BigNumber(1)), "");
  EXPECT_DEATH((void)BigNumber(1).isBitSet(std::int64_t{1} << 31), "");
  EXPECT_DEATH((void)BigNumber(1).bigEndianData(std::int64_t{1} << 31), "");
  EXPECT_DEATH((void)static_cast<std::int64_t>(BigNumber(std::numeric_limits<std::uint64_t>::max())), "");
}

}  // namespace
}  // namespace corvantis::crypto
