// Graph comparison without recursion, so long chains of references cannot exhaust the stack:
// pairs of objects wait in a work list, and a one-to-one map between the two graphs' objects
// checks that sharing and cycles have the same shape on both sides.

#include <algorithm>
#include <bit>
#include <concepts>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "quorvel/nrbf.h"

namespace QuorvelCSC::nrbf {
namespace {

bool Bounds(const ArrayObject& a, const ArrayObject& b) {
  for (size_t i = 0; i < a.Rank(); ++i) {
    const int32_t x = a.LowerBounds().empty() ? 0 : a.LowerBounds()[i];
    const int32_t y = b.LowerBounds().empty() ? 0 : b.LowerBounds()[i];
    if (x != y) return false;
  }
  return true;
}

class Comparer {
 public:
  bool Run(const Value& a, const Value& b) {
    if (!Same(a, b)) return false;
    while (!m_Work.empty()) {
      auto [x, y] = m_Work.back();
      m_Work.pop_back();
      if (!Contents(x, y)) return false;
    }
    return true;
  }

 private:
  // Compares scalars now and pairs up objects, leaving their contents to the work list.
  bool Same(const Value& a, const Value& b) {
    if (a.GetKind() != b.GetKind()) return false;
    switch (a.GetKind()) {
      case Value::Kind::kNull:
        return true;
      case Value::Kind::kBoolean:
        return a.As<bool>() == b.As<bool>();
      case Value::Kind::kByte:
        return a.As<uint8_t>() == b.As<uint8_t>();
      case Value::Kind::kSByte:
        return a.As<int8_t>() == b.As<int8_t>();
      case Value::Kind::kChar:
        return a.As<char16_t>() == b.As<char16_t>();
      case Value::Kind::kInt16:
        return a.As<int16_t>() == b.As<int16_t>();
      case Value::Kind::kUInt16:
        return a.As<uint16_t>() == b.As<uint16_t>();
      case Value::Kind::kInt32:
        return a.As<int32_t>() == b.As<int32_t>();
      case Value::Kind::kUInt32:
        return a.As<uint32_t>() == b.As<uint32_t>();
      case Value::Kind::kInt64:
        return a.As<int64_t>() == b.As<int64_t>();
      case Value::Kind::kUInt64:
        return a.As<uint64_t>() == b.As<uint64_t>();
      case Value::Kind::kSingle:
        return std::bit_cast<uint32_t>(a.As<float>()) == std::bit_cast<uint32_t>(b.As<float>());
      case Value::Kind::kDouble:
        return std::bit_cast<uint64_t>(a.As<double>()) == std::bit_cast<uint64_t>(b.As<double>());
      case Value::Kind::kDecimal:
        return a.As<Decimal>() == b.As<Decimal>();
      case Value::Kind::kDateTime:
        return a.As<DateTime>() == b.As<DateTime>();
      case Value::Kind::kTimeSpan:
        return a.As<TimeSpan>() == b.As<TimeSpan>();
      case Value::Kind::kString:
        // Strings are objects too: the same text, and the same pattern of shared instances.
        if (a.As<std::u16string>() != b.As<std::u16string>()) return false;
        return Pair(a, b) != Pairing::kMismatch;
      case Value::Kind::kClass:
      case Value::Kind::kArray:
        break;
    }
    switch (Pair(a, b)) {
      case Pairing::kMismatch:
        return false;
      case Pairing::kKnown:
        return true;
      case Pairing::kNew:
        m_Work.emplace_back(a, b);
        return true;
    }
    return false;
  }

  enum class Pairing : uint8_t { kNew, kKnown, kMismatch };

  // Pairs the two objects one to one: a pair met before must be met again as the same pair.
  Pairing Pair(const Value& a, const Value& b) {
    const void* ka = a.Identity();
    const void* kb = b.Identity();
    auto fa = m_AtoB.find(ka);
    auto fb = m_BtoA.find(kb);
    if (fa != m_AtoB.end() || fb != m_BtoA.end()) {
      const bool same =
          fa != m_AtoB.end() && fb != m_BtoA.end() && fa->second == kb && fb->second == ka;
      return same ? Pairing::kKnown : Pairing::kMismatch;
    }
    m_AtoB.emplace(ka, kb);
    m_BtoA.emplace(kb, ka);
    return Pairing::kNew;
  }

  bool Contents(const Value& a, const Value& b) {
    if (auto ca = a.AsClass()) {
      auto cb = b.AsClass();
      if (ca->ClassName() != cb->ClassName() || ca->Library() != cb->Library() ||
          ca->MemberCount() != cb->MemberCount()) {
        return false;
      }
      for (size_t i = 0; i < ca->MemberCount(); ++i) {
        if (ca->MemberName(i) != cb->MemberName(i)) return false;
        if (ca->MemberType(i) && cb->MemberType(i) && !(*ca->MemberType(i) == *cb->MemberType(i))) {
          return false;
        }
        if (!Same(ca->Member(i), cb->Member(i))) return false;
      }
      return true;
    }
    auto aa = a.AsArray();
    auto ab = b.AsArray();
    if (!(aa->ElementType() == ab->ElementType()) || aa->Lengths() != ab->Lengths() ||
        !Bounds(*aa, *ab) || aa->ElementCount() != ab->ElementCount()) {
      return false;
    }
    // Equal element types mean both are packed alike, or neither is.
    if (aa->IsPacked()) return SamePacked(*aa->Packed(), *ab->Packed());
    return SameElements(aa->Elements(), ab->Elements());
  }

  // Element by element, but a run of nulls on either side is taken whole, so a long run costs
  // no more than a short one.
  bool SameElements(const ElementList& a, const ElementList& b) {
    std::vector<std::pair<const Value*, size_t>> right;
    right.reserve(b.Values().size() + b.NullRuns().size());
    b.ForEachRun([&](const Value& v, size_t n) { right.emplace_back(&v, n); });
    size_t j = 0;
    size_t usedOfJ = 0;
    bool same = true;
    a.ForEachRun([&](const Value& v, size_t n) {
      while (same && n > 0) {
        const size_t take = std::min(n, right[j].second - usedOfJ);
        same = Same(v, *right[j].first);
        n -= take;
        usedOfJ += take;
        if (usedOfJ == right[j].second) {
          ++j;
          usedOfJ = 0;
        }
      }
    });
    return same;
  }

  // Packed elements compare as their Values would: floating-point ones bit for bit.
  static bool SamePacked(const PackedElements& a, const PackedElements& b) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&b]<class T>(const std::vector<T>& x) {
          const auto& y = std::get<std::vector<T>>(b);
          if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
            using Bits = std::conditional_t<std::same_as<T, float>, uint32_t, uint64_t>;
            return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](T p, T q) {
              return std::bit_cast<Bits>(p) == std::bit_cast<Bits>(q);
            });
          } else {
            return x == y;
          }
        },
        a);
  }

  std::unordered_map<const void*, const void*> m_AtoB;
  std::unordered_map<const void*, const void*> m_BtoA;
  std::vector<std::pair<Value, Value>> m_Work;
};

}  // namespace

bool Equivalent(const Value& a, const Value& b) { return Comparer().Run(a, b); }

}  // namespace QuorvelCSC::nrbf
