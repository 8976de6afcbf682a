// Builds an archive over arbitrary bytes and drives it with a script of readers, writers and
// whole-archive operations. Every operation may fail with a ClientError; nothing may read or
// write outside the buffer, and the archive must stay usable after a failure.
//
// Input layout: byte 0 picks the start index (its value mod 12, minus 2, so -2..9), byte 1 is the
// script length L, the next L bytes are the script, and the rest are the archive's bytes. An
// input too short for that is all archive bytes, read item by item from start index 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/archive.h"
#include "quorvel/client_error.h"

namespace {

using QuorvelCSC::ArchiveX;
using QuorvelCSC::XTypes;

void Check(bool ok) {
  if (!ok) std::abort();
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
    case XTypes::XByteArray:
      a.GetByteArray();
      break;
    case XTypes::XVersion:
      a.GetVersion();
      break;
    case XTypes::XGuid:
      Check(a.GetGuid().ToString().size() == 36);
      break;
    default:
      a.GetInt32();
      break;  // the object item and unknown tags: the wrong-tag failure
  }
}

void Step(ArchiveX& a, const uint8_t*& script, const uint8_t* end) {
  const uint8_t op = *script++;
  auto arg = [&]() -> int32_t { return script < end ? static_cast<int8_t>(*script++) : 0; };
  switch (op % 24) {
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
      a.AddInt32(arg());
      break;
    case 19:
      a.AddString(std::u16string(static_cast<size_t>(arg() & 7), u'x'));
      break;
    case 20: {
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
  while (script < scriptEnd) run([&] { Step(*a, script, scriptEnd); });
  // Whatever happened, the archive starts over.
  run([&] { a->Reset(); });
  Check(a->Position() == a->StartIndex() + 8);
  Check(a->Buffer().size() >= length);
  return 0;
}
