// The fixed-layout values: their wire bytes, their text forms and their time-point conversions.
#include "quorvel/values.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "quorvel/client_error.h"

namespace QuorvelCSC {
namespace {

using namespace std::chrono;
using std::chrono::year;

// --- DateTime -----------------------------------------------------------------------------------

TEST(DateTimeTest, Year2000) {
  const DateTime d = DateTime::FromTimePoint(sys_days{year{2000} / 1 / 1});
  // The tick count goes out least significant byte first: 630822816000000000 is
  // 0x08C1220247E44000, so the array starts 0x00, 0x40 and ends 0x08.
  EXPECT_EQ(d.ToBytes(), (std::array<uint8_t, 8>{0x00, 0x40, 0xE4, 0x47, 0x02, 0x22, 0xC1, 0x08}));
  EXPECT_EQ(d.ToTimePoint(), sys_days{year{2000} / 1 / 1});
  EXPECT_EQ(DateTime::FromBytes(d.ToBytes()), d);
}

TEST(DateTimeTest, TicksCountFromTheFirstDayOfYearOne) {
  EXPECT_EQ(DateTime::FromTimePoint(sys_days{year{1} / 1 / 1}).Ticks(), 0);
  EXPECT_EQ(DateTime::FromTimePoint(sys_days{year{1970} / 1 / 1}).Ticks(),
            DateTime::kUnixEpochTicks);
  // Nanoseconds are floored to whole ticks, also before the epoch.
  const auto tp = sys_days{year{2000} / 1 / 1} + 1s + 150ns;
  // A tick is 100 ns: 1 s gives 10,000,000 ticks and 150 ns gives one more, with the remaining 50
  // ns dropped.
  EXPECT_EQ(DateTime::FromTimePoint(tp).Ticks(), 630822816000000000 + 10'000'001);
  // This moment lies 50 ns, half a tick, before the epoch. Rounding toward zero would give the
  // epoch itself; flooring gives the tick before it.
  EXPECT_EQ(
      DateTime::FromTimePoint(sys_days{year{1969} / 12 / 31} + 23h + 59min + 59s + 999'999'950ns)
          .Ticks(),
      DateTime::kUnixEpochTicks - 1);
}

TEST(DateTimeTest, EveryTickCountRoundTripsItsBytes) {
  // The extremes and -1 exercise the sign bit, and the pattern with eight different bytes exposes
  // any swapped pair.
  for (int64_t ticks :
       {INT64_MIN, int64_t{-1}, int64_t{0}, int64_t{0x0123456789ABCDEF}, INT64_MAX}) {
    const DateTime d(ticks);
    const auto bytes = d.ToBytes();
    EXPECT_EQ(DateTime::FromBytes(bytes).Ticks(), ticks);
  }
}

TEST(DateTimeTest, ConversionsOutsideTheRangeFail) {
  // ToTimePoint subtracts kUnixEpochTicks and FromTimePoint adds it. From INT64_MIN the
  // subtraction, and from INT64_MAX the addition, would leave the 64-bit range, so both must throw
  // rather than wrap.
  EXPECT_THROW(DateTime(INT64_MIN).ToTimePoint(), ClientError);
  EXPECT_THROW(DateTime::FromTimePoint(DateTime::time_point(DateTime::duration(INT64_MAX))),
               ClientError);
  // The far ends that do fit.
  EXPECT_EQ(DateTime(INT64_MAX).ToTimePoint().time_since_epoch().count(),
            INT64_MAX - DateTime::kUnixEpochTicks);
}

// --- Decimal ------------------------------------------------------------------------------------

TEST(DecimalTest, MinusOnePointFive) {
  const Decimal d = Decimal::Parse("-1.5");
  // Bytes 0 and 1 are reserved, byte 2 is the scale and byte 3 the sign, 0x80 for negative. The
  // high, low and middle words follow in that order, each least significant byte first. -1.5 is 15
  // with scale 1, so 0x0F sits at byte 8, where the low word starts.
  EXPECT_EQ(d.ToBytes(), (std::array<uint8_t, 16>{0x00, 0x00, 0x01, 0x80, 0, 0, 0, 0, 0x0F, 0, 0, 0,
                                                  0, 0, 0, 0}));
  EXPECT_TRUE(d.IsNegative());
  EXPECT_EQ(d.Scale(), 1);
  EXPECT_EQ(d.Lo32(), 15u);
}

TEST(DecimalTest, TextRoundTripsKeepingTheScale) {
  struct Case {
    const char* text;
    uint8_t scale;
    uint32_t hi, mid, lo;
  };
  // The value is the 96-bit integer hi:mid:lo divided by ten to the power of scale. 4294967296 is
  // 2^32, so it carries into mid and leaves lo at 0; 79228162514264337593543950335 is 2^96 - 1 and
  // fills all three words.
  const Case cases[] = {
      {"0", 0, 0, 0, 0},
      {"0.00", 2, 0, 0, 0},
      {"1.50", 2, 0, 0, 150},
      {"-1.5", 1, 0, 0, 15},
      {"12", 0, 0, 0, 12},
      {"0.05", 2, 0, 0, 5},
      {"4294967296", 0, 0, 1, 0},
      {"79228162514264337593543950335", 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {"7.9228162514264337593543950335", 28, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {"-0.0000000000000000000000000001", 28, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Decimal d = Decimal::Parse(c.text);
    EXPECT_EQ(d.Scale(), c.scale);
    EXPECT_EQ(d.Hi32(), c.hi);
    EXPECT_EQ(d.Mid32(), c.mid);
    EXPECT_EQ(d.Lo32(), c.lo);
    EXPECT_EQ(d.IsNegative(), c.text[0] == '-');
    EXPECT_EQ(d.ToString(), c.text);
    EXPECT_EQ(Decimal::FromBytes(d.ToBytes()), d);
  }
  // Equality compares the stored form, not the numeric value: 15 with scale 1 differs from 150
  // with scale 2.
  EXPECT_NE(Decimal::Parse("1.5"), Decimal::Parse("1.50"));
}

TEST(DecimalTest, OtherSpellingsParse) {
  // Text forms are normalized on output: the plus sign and surplus leading zeros go, and a bare
  // point gains a zero before it.
  EXPECT_EQ(Decimal::Parse("+2.5").ToString(), "2.5");
  EXPECT_EQ(Decimal::Parse(".5").ToString(), "0.5");
  EXPECT_EQ(Decimal::Parse("007").ToString(), "7");
}

TEST(DecimalTest, BadTextFails) {
  // Blanks are not trimmed, and exponents and commas are refused. The last two entries sit just
  // past the limits: one above the largest 96-bit integer, and one place more than the 28 that
  // parse.
  for (const char* text : {"", "-", ".", "1.2.3", "abc", "1e5", " 1", "1 ", "--1", "1,5",
                           "79228162514264337593543950336",       // 2^96
                           "0.00000000000000000000000000001"}) {  // 29 places
    SCOPED_TRACE(text);
    EXPECT_THROW(Decimal::Parse(text), ClientError);
  }
}

TEST(DecimalTest, AnyBytesRoundTripBitForBit) {
  // Reserved bytes, an out-of-range scale and an odd sign byte: carried, never judged.
  const std::array<uint8_t, 16> bytes = {0x12, 0x34, 0x1D, 0x7F, 1, 2,  3,  4,
                                         5,    6,    7,    8,    9, 10, 11, 12};
  const Decimal d = Decimal::FromBytes(bytes);
  EXPECT_EQ(d.Reserved(), 0x3412);
  EXPECT_EQ(d.Scale(), 0x1D);
  EXPECT_EQ(d.Sign(), 0x7F);
  // Twelve different byte values show which word each byte lands in: bytes 4 to 7 are high, 8 to
  // 11 low and 12 to 15 middle.
  EXPECT_EQ(d.Hi32(), 0x04030201u);
  EXPECT_EQ(d.Lo32(), 0x08070605u);
  EXPECT_EQ(d.Mid32(), 0x0C0B0A09u);
  EXPECT_EQ(d.ToBytes(), bytes);
}

// --- Guid ---------------------------------------------------------------------------------------

TEST(GuidTest, PacketLayout) {
  const Guid g = Guid::Parse("00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(g.Data1(), 0x00112233u);
  EXPECT_EQ(g.Data2(), 0x4455);
  EXPECT_EQ(g.Data3(), 0x6677);
  // The first three groups are written least significant byte first, so 00112233 becomes 33 22 11
  // 00, while the last eight bytes keep their text order.
  EXPECT_EQ(g.ToBytes(), (std::array<uint8_t, 16>{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  EXPECT_EQ(Guid::FromBytes(g.ToBytes()), g);
  EXPECT_EQ(g.ToString(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(GuidTest, TextForms) {
  const Guid g = Guid::Parse("00112233-4455-6677-8899-aabbccddeeff");
  // Braces and uppercase digits are accepted on input, but ToString writes lowercase without
  // braces.
  EXPECT_EQ(Guid::Parse("{00112233-4455-6677-8899-AABBCCDDEEFF}"), g);
  EXPECT_EQ(Guid().ToString(), "00000000-0000-0000-0000-000000000000");
  // Several entries keep the correct total length, such as the one with a shifted hyphen or the 0x
  // prefix, so a length check alone would not reject them. Braces must come as a pair, and the
  // hyphens are required.
  for (const char* text :
       {"", "00112233-4455-6677-8899-aabbccddeef", "00112233-4455-6677-8899-aabbccddeeff0",
        "001122334-455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899_aabbccddeeff",
        "0011223g-4455-6677-8899-aabbccddeeff", "{00112233-4455-6677-8899-aabbccddeeff",
        "(00112233-4455-6677-8899-aabbccddeeff)", "0x112233-4455-6677-8899-aabbccddeeff",
        "00112233445566778899aabbccddeeff"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Guid::Parse(text), ClientError);
  }
}

}  // namespace
}  // namespace QuorvelCSC
