// Builds an archive over arbitrary bytes and drives it with a script of readers, writers and
// whole-archive operations over all 14 items, the object item included. Every operation may fail
// with a ClientError; nothing may read or write outside the buffer, and the archive must stay
// usable after a failure. Every value a writer takes is also written to a fresh archive, which
// at the end must read back as exactly those values.
//
// Input layout: byte 0 picks the start index (its value mod 12, minus 2, so -2..9), byte 1 is the
// script length L, the next L bytes are the script, and the rest are the archive's bytes. An
// input too short for that is all archive bytes, read item by item from start index 0.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quorvel/archive.h"
#include "quorvel/client_error.h"
#include "quorvel/nrbf.h"

namespace {

using quorvel_fuzz::Check;

using QuorvelCSC::ArchiveX;
using QuorvelCSC::XTypes;
namespace nrbf = QuorvelCSC::nrbf;

// The last object an object item gave back: what the object writer writes next.
nrbf::Value g_LastObject;

nrbf::Value ReadObject(ArchiveX& a) {
  nrbf::Value v = a.GetObjectW();
  g_LastObject = v;
  return v;
}

// Reads the item at the cursor with the reader its tag names (the object reader excepted).
void ReadByTag(ArchiveX& a) {
  const auto& buf = a.Buffer();
  if (static_cast<size_t>(a.Position()) >= buf.size()) {
    a.GetByte();  // must fail cleanly at the end of the buffer
    return;
  }
  switch (static_cast<XTypes>(static_cast<int8_t>(buf[static_cast<size_t>(a.Position())]))) {
    case XTypes::XString: {
      const auto s = a.GetString();
      if (s) Check(s->size() <= buf.size() / 2);
      break;
    }
    case XTypes::XInt64:
      a.GetInt64();
      break;
    case XTypes::XInt32:
      a.GetInt32();
      break;
    case XTypes::XInt16:
      a.GetInt16();
      break;
    case XTypes::XDateTime:
      a.GetDateTime().ToTimePoint();
      break;
    case XTypes::XBool:
      a.GetBool();
      break;
    case XTypes::XDouble:
      a.GetDouble();
      break;
    case XTypes::XDecimal: {
      const auto d = a.GetDecimal();
      Check(!d.ToString().empty());
      break;
    }
    case XTypes::XChar:
      a.GetChar();
      break;
    case XTypes::XByte:
      a.GetByte();
      break;
    case XTypes::XObject:
      ReadObject(a);
      break;
    case XTypes::XByteArray: {
      const int32_t at = a.Position();
      const auto view = a.GetByteArrayView();
      if (view) {
        // The view lies inside the buffer, behind the tag and length it came with.
        const auto& b = a.Buffer();
        Check(view->data() == b.data() + at + 5 && view->size() <= b.size() - at - 5);
      }
      break;
    }
    case XTypes::XVersion:
      a.GetVersion();
      break;
    case XTypes::XGuid:
      Check(a.GetGuid().ToString().size() == 36);
      break;
    default:
      a.GetInt32();
      break;  // unknown tags: the wrong-tag failure
  }
}

// Every value written goes to the mirror too, and its check reads it back from there.
struct Mirror {
  ArchiveX archive;
  std::vector<std::function<void(ArchiveX&)>> checks;

  template <typename Write, typename Read>
  void Add(Write write, Read read) {
    write(archive);
    checks.push_back(read);
  }
  void Verify() {
    archive.Update();
    ArchiveX r(archive.GetBytes());
    Check(r.Count() == static_cast<int32_t>(checks.size()));
    for (auto& check : checks) check(r);
    Check(r.Position() == r.Size());
  }
};

void Step(ArchiveX& a, Mirror& m, const uint8_t*& script, const uint8_t* end) {
  const uint8_t op = *script++;
  auto arg = [&]() -> int32_t { return script < end ? static_cast<int8_t>(*script++) : 0; };
  // A wide value from the next script bytes (as many as are left, up to 8).
  auto wide = [&]() -> uint64_t {
    uint64_t v = 0;
    for (int i = 0; i < 8 && script < end; ++i) v = v << 8 | *script++;
    return v;
  };
  // Writes a value to the archive and to the mirror, and checks the mirror's reader.
  auto both = [&](auto write, auto read) {
    write(a);
    m.Add(write, read);
  };
  // The same for an item whose writer takes, and whose reader returns, one comparable value.
  auto same = [&](auto v, auto add, auto get) {
    both([v, add](ArchiveX& x) { (x.*add)(v); }, [v, get](ArchiveX& r) { Check((r.*get)() == v); });
  };
  switch (op % 44) {
    case 0:
      ReadByTag(a);
      break;
    case 1:
      a.GetString();
      break;
    case 2:
      a.GetInt64();
      break;
    case 3:
      a.GetInt32();
      break;
    case 4:
      a.GetInt16();
      break;
    case 5:
      a.GetDateTime();
      break;
    case 6:
      a.GetBool();
      break;
    case 7:
      a.GetDouble();
      break;
    case 8:
      a.GetDecimal().ToString();
      break;
    case 9:
      a.GetChar();
      break;
    case 10:
      a.GetByte();
      break;
    case 11:
      a.GetByteArray();
      break;
    case 12:
      a.GetVersion();
      break;
    case 13:
      a.GetGuid();
      break;
    case 14:
      a.Reset();
      break;
    case 15:
      a.Update();
      break;
    case 16: {
      const std::vector<uint8_t> bytes = a.GetBytes();
      Check(bytes.size() == static_cast<size_t>(a.Size() - a.StartIndex()));
      break;
    }
    // Positions around the cursor, which after writers is near the end of the buffer.
    case 17:
      a.SetInt32(a.Position() + arg(), 0x11223344);
      break;
    case 18:
      same(arg(), &ArchiveX::AddInt32, &ArchiveX::GetInt32);
      break;
    case 19: {
      const std::u16string text(static_cast<size_t>(arg() & 7), u'x');
      both([text](ArchiveX& x) { x.AddString(text); },
           [text](ArchiveX& r) { Check(r.GetString() == text); });
      break;
    }
    case 20: {
      // Ranges around a 4-byte array, most of them outside it.
      const int32_t start = arg();
      const int32_t len = arg();
      a.AddByteArray(std::vector<uint8_t>(4, 0xAB), start, len);
      break;
    }
    case 21:
      a.AddVersion(static_cast<int8_t>(arg()));
      break;
    case 22:
      Check(static_cast<size_t>(a.Position()) <= a.Buffer().size());
      break;
    case 23: {
      const auto view = a.View();
      Check(view.size() == static_cast<size_t>(a.Size() - a.StartIndex()));
      break;
    }
    case 24:
      same(static_cast<int64_t>(wide()), &ArchiveX::AddInt64, &ArchiveX::GetInt64);
      break;
    case 25:
      same(static_cast<int16_t>(wide()), &ArchiveX::AddInt16, &ArchiveX::GetInt16);
      break;
    case 26: {
      const QuorvelCSC::DateTime v(static_cast<int64_t>(wide()));
      both([v](ArchiveX& x) { x.AddDateTime(v); },
           [v](ArchiveX& r) { Check(r.GetDateTime().Ticks() == v.Ticks()); });
      break;
    }
    case 27:
      same((arg() & 1) != 0, &ArchiveX::AddBool, &ArchiveX::GetBool);
      break;
    case 28: {
      const uint64_t bits = wide();
      double v;
      std::memcpy(&v, &bits, sizeof v);
      // Compared bit for bit: NaNs and signed zeros must survive too.
      both([v](ArchiveX& x) { x.AddDouble(v); },
           [bits](ArchiveX& r) {
             const double got = r.GetDouble();
             Check(std::memcmp(&got, &bits, sizeof got) == 0);
           });
      break;
    }
    case 29: {
      std::array<uint8_t, QuorvelCSC::Decimal::kSize> raw{};
      for (uint8_t& b : raw) b = static_cast<uint8_t>(arg());
      const auto v = QuorvelCSC::Decimal::FromBytes(raw);
      both([v](ArchiveX& x) { x.AddDecimal(v); },
           [raw](ArchiveX& r) {
             std::array<uint8_t, QuorvelCSC::Decimal::kSize> got{};
             r.GetDecimal().ToBytes(got);
             Check(got == raw);
           });
      break;
    }
    case 30:
      same(static_cast<char16_t>(wide()), &ArchiveX::AddChar, &ArchiveX::GetChar);
      break;
    case 31:
      same(static_cast<uint8_t>(arg()), &ArchiveX::AddByte, &ArchiveX::GetByte);
      break;
    case 32: {
      std::array<uint8_t, QuorvelCSC::Guid::kSize> raw{};
      for (uint8_t& b : raw) b = static_cast<uint8_t>(arg());
      same(QuorvelCSC::Guid::FromBytes(raw), &ArchiveX::AddGuid, &ArchiveX::GetGuid);
      break;
    }
    case 33: {
      // The no-value items, in each spelling.
      const int32_t how = arg() & 3;
      both(
          [how](ArchiveX& x) {
            if (how == 0) x.AddString(nullptr);
            if (how == 1) x.AddString(std::optional<std::u16string>());
            if (how == 2) x.AddByteArray(nullptr);
            if (how == 3) x.AddByteArray(std::nullopt, -1, 99);
          },
          [how](ArchiveX& r) {
            if (how < 2) Check(!r.GetString().has_value());
            if (how >= 2) Check(!r.GetByteArrayView().has_value());
          });
      break;
    }
    case 34: {
      // A byte array taken from the script itself, whole or a range of it.
      const size_t n = std::min<size_t>(static_cast<size_t>(arg() & 63), end - script);
      const std::vector<uint8_t> bytes(script, script + n);
      script += n;
      const int32_t start = n == 0 ? 0 : static_cast<int32_t>(bytes[0] % (n + 1));
      const int32_t len = static_cast<int32_t>(n) - start;
      both([bytes, start,
            len](ArchiveX& x) { x.AddByteArray(std::span<const uint8_t>(bytes), start, len); },
           [bytes, start](ArchiveX& r) {
             const auto got = r.GetByteArray();
             Check(got && std::equal(got->begin(), got->end(), bytes.begin() + start, bytes.end()));
           });
      break;
    }
    case 35:
      ReadObject(a);
      break;
    case 36: {
      // The last object read, or a small value of the script's choosing.
      nrbf::Value v = g_LastObject;
      if (v.IsNull() && (arg() & 1)) v = nrbf::Value(static_cast<int32_t>(wide()));
      both([v](ArchiveX& x) { x.AddObject(v); },
           [v](ArchiveX& r) { Check(nrbf::Equivalent(r.GetObjectW(), v)); });
      break;
    }
    case 37:
      a.GetByteArrayView();
      break;
    case 38: {
      // A copy's const members see the same bytes, and never move them.
      const ArchiveX c = a;
      Check(c.Buffer().size() == a.Buffer().size());
      try {
        const auto view = c.View();
        Check(view.data() == c.Buffer().data() + c.StartIndex());
        Check(std::equal(view.begin(), view.end(), a.View().begin()));
      } catch (const QuorvelCSC::ClientError&) {
      }
      break;
    }
    case 39: {
      // Text from the script: a view over its bytes as code units.
      const size_t n = std::min<size_t>(static_cast<size_t>(arg() & 31), (end - script) / 2);
      std::u16string text(n, u'\0');
      for (size_t i = 0; i < n; ++i)
        text[i] = static_cast<char16_t>(script[2 * i] | script[2 * i + 1] << 8);
      script += 2 * n;
      both([text](ArchiveX& x) { x.AddString(std::u16string_view(text)); },
           [text](ArchiveX& r) { Check(r.GetString() == text); });
      break;
    }
    case 40: {
      ArchiveX moved = std::move(a);
      a = std::move(moved);
      break;
    }
    case 41: {
      thread_local std::u16string text = u"previous";
      const bool has = a.GetString(text);
      Check(has || text.empty());
      break;
    }
    case 42:
      a.AddByteArray(nullptr, arg(), arg());
      break;
    case 43: {
      ArchiveX copy(16);
      copy = a;
      Check(copy.Position() == a.Position() && copy.Buffer() == a.Buffer());
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t start = 0;
  const uint8_t* script = data;
  const uint8_t* scriptEnd = data;
  const uint8_t* bytes = data;
  if (size >= 2 && size_t{2} + data[1] <= size) {
    start = data[0] % 12 - 2;
    script = data + 2;
    scriptEnd = script + data[1];
    bytes = scriptEnd;
  }
  std::optional<ArchiveX> a;
  try {
    a.emplace(std::vector<uint8_t>(bytes, data + size), start);
  } catch (const QuorvelCSC::ClientError&) {
    return 0;
  }
  const size_t length = static_cast<size_t>(data + size - bytes);
  Check(a->Buffer().size() == length);
  Check(a->StartIndex() == start && a->Position() >= start + 8);

  Mirror mirror;
  g_LastObject = nrbf::Value();
  auto run = [&](auto&& step) {
    try {
      step();
    } catch (const QuorvelCSC::ClientError&) {
    }
    // Buffer() writes the spare bytes that writers leave for later, so it is one of the
    // script's operations rather than a check after each.
    Check(a->Position() >= a->StartIndex() + 8);
  };
  if (script == scriptEnd) {
    // No script: read items by their tags until the first failure or the end of the buffer.
    for (int i = 0; i < 4096 && static_cast<size_t>(a->Position()) < a->Buffer().size(); ++i) {
      const int32_t before = a->Position();
      run([&] { ReadByTag(*a); });
      if (a->Position() == before) break;
    }
  }
  while (script < scriptEnd) run([&] { Step(*a, mirror, script, scriptEnd); });
  // Whatever happened, the archive starts over.
  run([&] { a->Reset(); });
  Check(a->Position() == a->StartIndex() + 8);
  Check(a->Buffer().size() >= length);
  // What the writers took reads back unchanged; nothing here may fail.
  mirror.Verify();
  g_LastObject = nrbf::Value();
  return 0;
}
