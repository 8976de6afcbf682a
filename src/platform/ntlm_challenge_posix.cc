#include "platform/ntlm_challenge.h"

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
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagNegTokenInit = 0xA0;
constexpr uint8_t kTagNegTokenResp = 0xA1;
// [2]: negTokenInit's mechToken, negTokenResp's responseToken.
constexpr uint8_t kTagMechToken = 0xA2;
constexpr uint8_t kSpnegoOid[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};

// One DER element: its tag and the span of its contents.
struct Tlv {
  uint8_t tag = 0;
  std::span<const uint8_t> value;
};

// Reads the element at the front of `in` and removes it from `in`. Only the definite length
// forms are taken, with at most four length octets; a single-octet tag is all SPNEGO uses.
std::optional<Tlv> ReadTlv(std::span<const uint8_t>& in) {
  if (in.size() < 2) return std::nullopt;
  Tlv tlv;
  tlv.tag = in[0];
  if ((tlv.tag & 0x1F) == 0x1F) return std::nullopt;
  size_t pos = 2;
  size_t length = in[1];
  if ((length & 0x80) != 0) {
    const size_t octets = length & 0x7F;
    if (octets == 0 || octets > 4 || in.size() - 2 < octets) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | in[2 + i];
    pos += octets;
  }
  if (length > in.size() - pos) return std::nullopt;
  tlv.value = in.subspan(pos, length);
  in = in.subspan(pos + length);
  return tlv;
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

// A NegotiationToken: negTokenInit or negTokenResp, each a SEQUENCE of context-tagged fields;
// the mechanism token, if any, is the OCTET STRING of field [2]. Every [2] is checked, so no
// duplicate can slip a message past the check.
NtlmTokenCheck CheckNegotiationToken(const Tlv& choice) {
  std::span<const uint8_t> rest = choice.value;
  const std::optional<Tlv> sequence = ReadTlv(rest);
  if (!sequence || sequence->tag != kTagSequence) return NtlmTokenCheck::kRefused;
  NtlmTokenCheck verdict = NtlmTokenCheck::kNoNtlmMessage;
  for (std::span<const uint8_t> fields = sequence->value; !fields.empty();) {
    const std::optional<Tlv> field = ReadTlv(fields);
    if (!field) return NtlmTokenCheck::kRefused;
    if (field->tag != kTagMechToken) continue;
    std::span<const uint8_t> inner = field->value;
    const std::optional<Tlv> octets = ReadTlv(inner);
    if (!octets || octets->tag != kTagOctetString) return NtlmTokenCheck::kRefused;
    if (!StartsWithSignature(octets->value)) continue;
    verdict = CheckNtlmMessage(octets->value);
    if (verdict == NtlmTokenCheck::kRefused) return verdict;
  }
  return verdict;
}

}  // namespace

NtlmTokenCheck CheckServerTokenForNtlm(std::span<const uint8_t> token) noexcept {
  if (StartsWithSignature(token)) return CheckNtlmMessage(token);
  if (token.empty()) return NtlmTokenCheck::kNoNtlmMessage;
  std::span<const uint8_t> rest = token;
  if (token[0] == kTagApplication0) {
    const std::optional<Tlv> framing = ReadTlv(rest);
    if (!framing) return NtlmTokenCheck::kRefused;
    std::span<const uint8_t> inner = framing->value;
    const std::optional<Tlv> oid = ReadTlv(inner);
    if (!oid || oid->tag != kTagOid) return NtlmTokenCheck::kRefused;
    // Another mechanism's token (Kerberos) is no business of this check; SPNEGO refuses it.
    if (oid->value.size() != sizeof kSpnegoOid ||
        std::memcmp(oid->value.data(), kSpnegoOid, sizeof kSpnegoOid) != 0) {
      return NtlmTokenCheck::kNoNtlmMessage;
    }
    rest = inner;
  }
  if (rest.empty() || (rest[0] != kTagNegTokenInit && rest[0] != kTagNegTokenResp)) {
    // Neither an NTLM message nor a negotiation token: SPNEGO refuses it before any mechanism.
    return NtlmTokenCheck::kNoNtlmMessage;
  }
  const std::optional<Tlv> choice = ReadTlv(rest);
  if (!choice) return NtlmTokenCheck::kRefused;
  return CheckNegotiationToken(*choice);
}

}  // namespace QuorvelCSC::platform
