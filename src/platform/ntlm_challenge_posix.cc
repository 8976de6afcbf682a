#include "platform/ntlm_challenge.h"

#include <string.h>  // memmem

#include <cstddef>
#include <cstring>
#include <optional>

#include "base/little_endian.h"

namespace QuorvelCSC::platform {
namespace {

// [MS-NLMP] 2.2.1.2: the CHALLENGE message's fixed part.
constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint32_t kChallengeType = 2;
constexpr size_t kTargetNameFields = 12;
constexpr size_t kFlagsOffset = 20;
constexpr size_t kTargetInfoFields = 40;
// Signature, type, TargetName fields, flags, server challenge, reserved, TargetInfo fields.
constexpr size_t kChallengeFixedSize = 8 + 4 + 8 + 4 + 8 + 8 + 8;
constexpr size_t kVersionSize = 8;
constexpr uint32_t kNegotiateUnicode = 0x00000001;
constexpr uint32_t kNegotiateVersion = 0x02000000;
// [MS-NLMP] 2.2.2.1: AV_PAIR: AvId, AvLen, value; the list ends with MsvAvEOL.
constexpr size_t kAvPairHeader = 2 + 2;
constexpr uint16_t kMsvAvEol = 0;

// DER tags of [RFC 4178] 4.2 and [RFC 2743] 3.1.
constexpr uint8_t kTagApplication0 = 0x60;  // GSS-API InitialContextToken framing
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagEnumerated = 0x0A;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagNegTokenInit = 0xA0;
constexpr uint8_t kTagNegTokenResp = 0xA1;
// The context-specific, constructed tags [0] to [3] of a NegTokenInit's or NegTokenResp's
// fields.
constexpr uint8_t kTagField0 = 0xA0;
constexpr uint8_t kFieldCount = 4;
// [2]: negTokenInit's mechToken, negTokenResp's responseToken.
constexpr uint8_t kMechTokenField = 2;
constexpr uint8_t kSpnegoOid[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};

// One DER element: its tag and the span of its contents.
struct Tlv {
  uint8_t tag = 0;
  std::span<const uint8_t> value;
};

// Reads the element at the front of `in` and removes it from `in`. Only DER's own length form
// is taken: definite, in the fewest octets (at most four), so that no decoder can read another
// length out of the same bytes; a single-octet tag is all SPNEGO uses.
std::optional<Tlv> ReadTlv(std::span<const uint8_t>& in) {
  if (in.size() < 2) return std::nullopt;
  Tlv tlv;
  tlv.tag = in[0];
  if ((tlv.tag & 0x1F) == 0x1F) return std::nullopt;
  size_t pos = 2;
  size_t length = in[1];
  if ((length & 0x80) != 0) {
    const size_t octets = length & 0x7F;
    if (octets == 0 || octets > 4 || in.size() - 2 < octets || in[2] == 0) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | in[2 + i];
    if (length < 0x80) return std::nullopt;
    pos += octets;
  }
  if (length > in.size() - pos) return std::nullopt;
  tlv.value = in.subspan(pos, length);
  in = in.subspan(pos + length);
  return tlv;
}

// The one element `in` holds whole, with tag `tag`: nothing may follow it. A decoder that
// trusts the outer length and one that reads the inner element then see the same bytes.
std::optional<std::span<const uint8_t>> ReadOnly(std::span<const uint8_t> in, uint8_t tag) {
  const std::optional<Tlv> tlv = ReadTlv(in);
  if (!tlv || tlv->tag != tag || !in.empty()) return std::nullopt;
  return tlv->value;
}

bool StartsWithSignature(std::span<const uint8_t> message) {
  return message.size() >= sizeof kSignature &&
         std::memcmp(message.data(), kSignature, sizeof kSignature) == 0;
}

// A security buffer's fields (Len, MaxLen, BufferOffset) at `at`: true when the bytes they
// describe lie inside the message, after its fixed part. Both lengths are held to the bounds,
// so a decoder that trusts either stays inside.
bool FieldInside(std::span<const uint8_t> message, size_t at, std::span<const uint8_t>* field) {
  const size_t len = DecodeFixed16(message.data() + at);
  const size_t maxLen = DecodeFixed16(message.data() + at + 2);
  const size_t offset = DecodeFixed32(message.data() + at + 4);
  if (len == 0 && maxLen == 0) {
    *field = {};
    return true;
  }
  const size_t extent = len > maxLen ? len : maxLen;
  if (offset < kChallengeFixedSize || offset > message.size() || extent > message.size() - offset) {
    return false;
  }
  *field = message.subspan(offset, len);
  return true;
}

// The AV pairs of TargetInfo each lie inside the field, and the list is ended.
bool TargetInfoWellFormed(std::span<const uint8_t> info) {
  if (info.empty()) return true;
  while (info.size() >= kAvPairHeader) {
    const uint16_t id = DecodeFixed16(info.data());
    const size_t len = DecodeFixed16(info.data() + 2);
    if (len > info.size() - kAvPairHeader) return false;
    if (id == kMsvAvEol) return true;
    info = info.subspan(kAvPairHeader + len);
  }
  return false;
}

NtlmTokenCheck CheckNtlmMessage(std::span<const uint8_t> message) {
  if (message.size() < kChallengeFixedSize ||
      DecodeFixed32(message.data() + sizeof kSignature) != kChallengeType) {
    return NtlmTokenCheck::kRefused;
  }
  const uint32_t flags = DecodeFixed32(message.data() + kFlagsOffset);
  if ((flags & kNegotiateVersion) != 0 && message.size() < kChallengeFixedSize + kVersionSize) {
    return NtlmTokenCheck::kRefused;
  }
  std::span<const uint8_t> targetName;
  std::span<const uint8_t> targetInfo;
  if (!FieldInside(message, kTargetNameFields, &targetName) ||
      !FieldInside(message, kTargetInfoFields, &targetInfo)) {
    return NtlmTokenCheck::kRefused;
  }
  // The empty TargetName is what the package cannot decode; an odd length is no UTF-16 text.
  if (targetName.empty() || ((flags & kNegotiateUnicode) != 0 && targetName.size() % 2 != 0)) {
    return NtlmTokenCheck::kRefused;
  }
  if (!TargetInfoWellFormed(targetInfo)) return NtlmTokenCheck::kRefused;
  return NtlmTokenCheck::kChallenge;
}

// What the walk found: the NTLM messages it checked, by where each starts in the token.
struct Walk {
  std::span<const uint8_t> token;
  NtlmTokenCheck verdict = NtlmTokenCheck::kNoNtlmMessage;
  // Where the mechanism token begins, if it starts with the NTLM signature.
  const uint8_t* checkedMessage = nullptr;

  bool Refuse() {
    verdict = NtlmTokenCheck::kRefused;
    return false;
  }

  // The mechanism token: opaque to SPNEGO, which hands it to the mechanism as it stands. One
  // that begins like an NTLM message is checked as one.
  bool MechToken(std::span<const uint8_t> octets) {
    if (!StartsWithSignature(octets)) return true;
    verdict = CheckNtlmMessage(octets);
    checkedMessage = octets.data();
    return verdict != NtlmTokenCheck::kRefused;
  }

  // A SEQUENCE OF MechType: OIDs only, each with contents.
  static bool MechTypes(std::span<const uint8_t> list) {
    while (!list.empty()) {
      const std::optional<Tlv> oid = ReadTlv(list);
      if (!oid || oid->tag != kTagOid || oid->value.empty()) return false;
    }
    return true;
  }

  // A NegTokenInit or NegTokenResp ([RFC 4178] 4.2): a SEQUENCE of the explicitly tagged
  // fields [0] to [3], each at most once and in order, each holding exactly the one element its
  // type names.
  bool NegotiationToken(uint8_t choice, std::span<const uint8_t> body) {
    const std::optional<std::span<const uint8_t>> sequence = ReadOnly(body, kTagSequence);
    if (!sequence) return Refuse();
    int next = 0;
    for (std::span<const uint8_t> fields = *sequence; !fields.empty();) {
      const std::optional<Tlv> field = ReadTlv(fields);
      if (!field || field->tag < kTagField0 || field->tag >= kTagField0 + kFieldCount ||
          field->tag - kTagField0 < next) {
        return Refuse();
      }
      const int number = field->tag - kTagField0;
      next = number + 1;
      uint8_t type = kTagOctetString;  // mechToken, responseToken and mechListMIC
      if (number == 0) type = choice == kTagNegTokenInit ? kTagSequence : kTagEnumerated;
      if (number == 1) type = choice == kTagNegTokenInit ? kTagBitString : kTagOid;
      const std::optional<std::span<const uint8_t>> value = ReadOnly(field->value, type);
      if (!value) return Refuse();
      if (type == kTagSequence && !MechTypes(*value)) return Refuse();
      if ((type == kTagEnumerated || type == kTagOid || type == kTagBitString) && value->empty()) {
        return Refuse();
      }
      if (number == kMechTokenField && !MechToken(*value)) return Refuse();
    }
    return true;
  }

  // The whole token: a bare NTLM message, a NegotiationToken, or a NegotiationToken in the
  // GSS-API framing with the SPNEGO OID; nothing may follow.
  bool Token() {
    if (StartsWithSignature(token)) {
      verdict = CheckNtlmMessage(token);
      checkedMessage = token.data();
      return verdict != NtlmTokenCheck::kRefused;
    }
    std::span<const uint8_t> rest = token;
    if (!rest.empty() && rest[0] == kTagApplication0) {
      const std::optional<std::span<const uint8_t>> framed = ReadOnly(rest, kTagApplication0);
      if (!framed) return Refuse();
      rest = *framed;
      const std::optional<Tlv> oid = ReadTlv(rest);
      if (!oid || oid->tag != kTagOid || oid->value.size() != sizeof kSpnegoOid ||
          std::memcmp(oid->value.data(), kSpnegoOid, sizeof kSpnegoOid) != 0) {
        return Refuse();
      }
    }
    if (rest.empty() || (rest[0] != kTagNegTokenInit && rest[0] != kTagNegTokenResp)) {
      return Refuse();
    }
    const uint8_t choice = rest[0];
    const std::optional<std::span<const uint8_t>> body = ReadOnly(rest, choice);
    if (!body) return Refuse();
    return NegotiationToken(choice, *body);
  }

  // No NTLM signature anywhere in the token but at the start of the message the walk checked:
  // whatever unwrapping a mechanism might do, no other message reaches its decoder unchecked.
  bool NoOtherSignature() const {
    const uint8_t* const end = token.data() + token.size();
    for (const uint8_t* at = token.data();; ++at) {
      at = static_cast<const uint8_t*>(
          ::memmem(at, static_cast<size_t>(end - at), kSignature, sizeof kSignature));
      if (at == nullptr) return true;
      if (at != checkedMessage) return false;
    }
  }
};

}  // namespace

NtlmTokenCheck CheckServerTokenForNtlm(std::span<const uint8_t> token) noexcept {
  if (token.empty()) return NtlmTokenCheck::kNoNtlmMessage;
  Walk walk{token};
  if (!walk.Token() || !walk.NoOtherSignature()) return NtlmTokenCheck::kRefused;
  return walk.verdict;
}

}  // namespace QuorvelCSC::platform
