// POSIX implementation of the security package over GSS-API (MIT Kerberos), with NTLM through
// the NTLMSSP mechanism plug-in. "Negotiate" is SPNEGO, narrowed with gss_set_neg_mechs to the
// one mechanism an attempt names.
//
// Explicit credentials go to SPNEGO through gss_acquire_cred_from, with a cred store that gives
// each mechanism only what it is to use. That is the one route that keeps both promises of the
// contract: a credential acquired for a single mechanism is no SPNEGO credential, so
// gss_set_neg_mechs refuses it and SPNEGO would silently fall back to the default identity; and
// gss_acquire_cred_with_password on SPNEGO hands the password to every mechanism, so an NTLM
// attempt would also send a Kerberos request to the KDC. SPNEGO hands the whole cred store to
// every mechanism too, and the NTLM plug-in takes a store's Kerberos "password" as its own, so
// the password itself never goes into the store:
//  - Kerberos (a Kerberos attempt, or unrestricted Negotiate): this backend gets the initial
//    ticket itself (krb5_get_init_creds_password, which wipes its copies) into a MEMORY:
//    credential cache of the attempt's own, destroyed with the attempt, and the store names
//    that cache;
//  - NTLM (an NTLM attempt, or unrestricted Negotiate): the store holds the NT hash, computed
//    here (ntlm_hash.h). The plug-in would otherwise free its UTF-16 copy of the password
//    unwiped, and leak the digest objects it fetches to compute the hash on every acquisition.
// Mechanisms that find no credentials for the name (without asking the network) drop out of the
// SPNEGO credential.
#include "platform/security.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include <string>
#include <vector>

#include "base/secret.h"
#include "platform/ntlm_challenge.h"
#include "platform/ntlm_hash.h"
#include "quorvel/text.h"

namespace QuorvelCSC::platform {
namespace {

gss_OID_desc kSpnegoOid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc kKrb5Oid = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_desc kNtlmOid = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

// Cred store keys: MIT's krb5 mechanism and the NTLMSSP plug-in.
constexpr const char* kKrb5CcacheKey = "ccache";
constexpr const char* kNtlmHashKey = "ntlmssp_nthash";

// The UTF-8 copy of a secret, wiped when it goes. It is converted straight into place (the
// conversion reserves its whole length first), so no other copy is left behind.
struct SecretString {
  explicit SecretString(std::u16string_view text) : value(Utf16ToUtf8(text)) {}
  ~SecretString() { WipeSecret(value); }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  std::string value;
};

// The NT hash in the form the NTLM plug-in's cred store takes (32 hexadecimal digits), wiped
// when it goes. It stands for the password towards NTLM; the plug-in keeps its own copy, which
// it wipes when the credential is released.
struct NtHashText {
  explicit NtHashText(std::u16string_view password) {
    uint8_t hash[kMd4Size];
    NtHash(password, hash);
    constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < kMd4Size; ++i) {
      text[2 * i] = kDigits[hash[i] >> 4];
      text[2 * i + 1] = kDigits[hash[i] & 0xF];
    }
    WipeMemory(hash, sizeof hash);
  }
  ~NtHashText() { WipeMemory(text, sizeof text); }
  NtHashText(const NtHashText&) = delete;
  NtHashText& operator=(const NtHashText&) = delete;
  char text[2 * kMd4Size + 1] = {};
};

// The SSPI status a GSS-API failure reads as. Kerberos errors arrive as minor codes under
// GSS_S_FAILURE; everything not recognised is an internal error of the package.
uint32_t MapStatus(OM_uint32 major, OM_uint32 minor) noexcept {
  if (!GSS_ERROR(major)) {
    return (major & GSS_S_CONTINUE_NEEDED) != 0 ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
  }
  switch (GSS_ROUTINE_ERROR(major)) {
    case GSS_S_BAD_MECH:
    case GSS_S_UNAVAILABLE:
      return SEC_E_SECPKG_NOT_FOUND;
    case GSS_S_BAD_NAME:
    case GSS_S_BAD_NAMETYPE:
      return SEC_E_TARGET_UNKNOWN;
    case GSS_S_DEFECTIVE_TOKEN:
    case GSS_S_BAD_SIG:
    case GSS_S_DUPLICATE_TOKEN:
    case GSS_S_OLD_TOKEN:
    case GSS_S_GAP_TOKEN:
    case GSS_S_UNSEQ_TOKEN:
      return SEC_E_INVALID_TOKEN;
    case GSS_S_NO_CRED:
    case GSS_S_DEFECTIVE_CREDENTIAL:
    case GSS_S_CREDENTIALS_EXPIRED:
      return SEC_E_NO_CREDENTIALS;
    case GSS_S_NO_CONTEXT:
    case GSS_S_CONTEXT_EXPIRED:
      return SEC_E_INVALID_TOKEN;
    default:
      break;
  }
  switch (static_cast<krb5_error_code>(static_cast<int32_t>(minor))) {
    case KRB5KDC_ERR_PREAUTH_FAILED:
    case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
    case KRB5KRB_AP_ERR_BAD_INTEGRITY:
    case KRB5KDC_ERR_CLIENT_REVOKED:
    case KRB5KDC_ERR_KEY_EXP:
      return SEC_E_LOGON_DENIED;
    case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
      return SEC_E_TARGET_UNKNOWN;
    case KRB5KRB_AP_ERR_MODIFIED:
      return SEC_E_WRONG_PRINCIPAL;
    case KRB5_FCC_NOFILE:
    case KRB5_CC_NOTFOUND:
    case KRB5_CC_NOSUPP:
      return SEC_E_NO_CREDENTIALS;
    case KRB5_KDC_UNREACH:
      return SEC_E_NO_AUTHENTICATING_AUTHORITY;
    default:
      return SEC_E_INTERNAL_ERROR;
  }
}

void AppendStatusText(OM_uint32 code, int type, gss_OID mech, std::string& out) {
  OM_uint32 context = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss_display_status(&minor, code, type, mech, &context, &text))) break;
    if (!out.empty()) out += "; ";
    // Some mechanisms (SPNEGO's minor texts) count the terminating NUL in the length.
    const char* chars = static_cast<const char*>(text.value);
    size_t length = text.length;
    while (length > 0 && chars[length - 1] == '\0') --length;
    out.append(chars, length);
    gss_release_buffer(&minor, &text);
  } while (context != 0);
}

void ReleaseToken(void* data, size_t size) noexcept {
  OM_uint32 minor = 0;
  gss_buffer_desc buffer = {size, data};
  gss_release_buffer(&minor, &buffer);
}

}  // namespace

struct SecurityContext::Impl {
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_name_t target = GSS_C_NO_NAME;
  // The one mechanism the attempt may use; none leaves SPNEGO unrestricted.
  gss_OID mech = GSS_C_NO_OID;
  // Set once AcquireCredentials succeeded. Without it gss_init_sec_context would take the
  // default credentials, another identity than the one a failed acquisition was asked for.
  bool acquired = false;
  // Set once a step completed the context or failed.
  bool finished = false;
  std::string lastError;
  // With explicit Kerberos credentials: the attempt's own ticket cache, which holds the initial
  // ticket this backend got for them, and its name ("MEMORY:...") for the cred store.
  krb5_context krb5 = nullptr;
  krb5_ccache ccache = nullptr;
  std::string ccacheName;

  ~Impl() {
    OM_uint32 minor = 0;
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
    if (target != GSS_C_NO_NAME) gss_release_name(&minor, &target);
    // After the credential that reads it: the tickets and their keys go with the cache.
    if (ccache != nullptr) krb5_cc_destroy(krb5, ccache);
    if (krb5 != nullptr) krb5_free_context(krb5);
  }

  // Records the Kerberos library's text of `code` and returns its SSPI status.
  uint32_t FailKrb5(const char* call, krb5_error_code code) {
    lastError = call;
    lastError += ": ";
    const char* text = krb5_get_error_message(krb5, code);
    lastError += text;
    krb5_free_error_message(krb5, text);
    return MapStatus(GSS_S_FAILURE, static_cast<OM_uint32>(code));
  }

  // Gets the initial ticket of `user` (a principal name as GSS-API would parse it) with
  // `password` into a new MEMORY: cache of this attempt. Returns SEC_E_OK, or the failure with
  // the cache created but left empty, so that the Kerberos mechanism finds no credentials in
  // it rather than in the default cache. The library wipes its own copies of the password.
  uint32_t InitialTicket(const std::string& user, const std::string& password) {
    krb5_error_code code = krb5_init_context(&krb5);
    if (code != 0) {
      krb5 = nullptr;
      return Fail("krb5_init_context failed", SEC_E_INTERNAL_ERROR);
    }
    code = krb5_cc_new_unique(krb5, "MEMORY", nullptr, &ccache);
    if (code != 0) {
      ccache = nullptr;
      return FailKrb5("krb5_cc_new_unique", code);
    }
    char* fullName = nullptr;
    code = krb5_cc_get_full_name(krb5, ccache, &fullName);
    if (code != 0) return FailKrb5("krb5_cc_get_full_name", code);
    ccacheName = fullName;
    krb5_free_string(krb5, fullName);

    krb5_principal principal = nullptr;
    code = krb5_parse_name(krb5, user.c_str(), &principal);
    if (code != 0) return FailKrb5("krb5_parse_name", code);
    krb5_get_init_creds_opt* options = nullptr;
    code = krb5_get_init_creds_opt_alloc(krb5, &options);
    if (code == 0) code = krb5_get_init_creds_opt_set_out_ccache(krb5, options, ccache);
    krb5_creds creds{};
    if (code == 0) {
      code = krb5_get_init_creds_password(krb5, &creds, principal, password.c_str(), nullptr,
                                          nullptr, 0, nullptr, options);
      if (code == 0) krb5_free_cred_contents(krb5, &creds);
    }
    if (options != nullptr) krb5_get_init_creds_opt_free(krb5, options);
    krb5_free_principal(krb5, principal);
    if (code != 0) return FailKrb5("krb5_get_init_creds_password", code);
    return SEC_E_OK;
  }

  // Records the texts of a failed call and returns its SSPI status.
  uint32_t Fail(const char* call, OM_uint32 major, OM_uint32 minor) {
    lastError = call;
    lastError += ": ";
    std::string texts;
    AppendStatusText(major, GSS_C_GSS_CODE, GSS_C_NO_OID, texts);
    if (minor != 0) AppendStatusText(minor, GSS_C_MECH_CODE, mech, texts);
    lastError += texts;
    return MapStatus(major, minor);
  }

  // Fails with `status` for a reason found here rather than by GSS-API.
  uint32_t Fail(const char* reason, uint32_t status) {
    lastError = reason;
    return status;
  }

  // What a completed context must have done, beyond the mechanism's own checks: it ran over
  // the mechanism the attempt named, and a Kerberos context authenticated the server too (the
  // service proved it holds the key of the name the client asked for). Without that, a
  // "complete" from SPNEGO could stand for an exchange in which the server proved nothing.
  uint32_t CheckCompleted(gss_OID actualMech, OM_uint32 flags) {
    const bool kerberos = actualMech != GSS_C_NO_OID && gss_oid_equal(actualMech, &kKrb5Oid);
    if (mech != GSS_C_NO_OID && (actualMech == GSS_C_NO_OID || !gss_oid_equal(actualMech, mech))) {
      return Fail("the context completed over another mechanism than the one named",
                  SEC_E_INTERNAL_ERROR);
    }
    if (kerberos && (flags & GSS_C_MUTUAL_FLAG) == 0) {
      return Fail("the Kerberos context completed without mutual authentication",
                  SEC_E_MUTUAL_AUTH_FAILED);
    }
    return SEC_E_OK;
  }
};

SecurityContext::SecurityContext() : m_Impl(std::make_unique<Impl>()) {}
SecurityContext::~SecurityContext() = default;

const std::string& SecurityContext::LastErrorDetail() const noexcept { return m_Impl->lastError; }

uint32_t SecurityContext::AcquireCredentials(const SecurityIdentity& identity) {
  Impl& s = *m_Impl;
  s.lastError.clear();
  const bool kerberos = SamePackage(identity.package, u"Kerberos");
  const bool ntlm = SamePackage(identity.package, u"NTLM");
  if (!identity.package.empty() && !kerberos && !ntlm) {
    return s.Fail("unknown security package", SEC_E_SECPKG_NOT_FOUND);
  }
  s.mech = kerberos ? &kKrb5Oid : ntlm ? &kNtlmOid : GSS_C_NO_OID;

  OM_uint32 minor = 0;
  gss_name_t name = GSS_C_NO_NAME;
  std::optional<SecretString> password;
  std::optional<NtHashText> ntHash;
  std::vector<gss_key_value_element_desc> store;
  if (identity.explicitCredentials) {
    // Never let an empty name stand for "whoever is logged on": explicit credentials are the
    // identity that authenticates, or nothing does.
    if (identity.user.empty()) {
      return s.Fail("explicit credentials without a user name", SEC_E_NO_CREDENTIALS);
    }
    // GSS-API takes names and passwords as C strings: a NUL would cut them short, and "carol"
    // would authenticate for "carol<NUL>x".
    if (HoldsNul(identity.user) || HoldsNul(identity.domain) || HoldsNul(identity.password)) {
      return s.Fail("explicit credentials holding a NUL character", SEC_E_NO_CREDENTIALS);
    }
    // Kerberos (and unrestricted Negotiate, which tries it first) names the user in the realm;
    // NTLM in the domain. Without a domain the user name stands as given (it may carry one).
    std::string user;
    if (identity.domain.empty()) {
      user = Utf16ToUtf8(identity.user);
    } else if (ntlm) {
      user = Utf16ToUtf8(identity.domain) + "\\" + Utf16ToUtf8(identity.user);
    } else {
      user = Utf16ToUtf8(identity.user) + "@" + Utf16ToUtf8(identity.domain);
    }
    if (!ntlm) {
      password.emplace(identity.password);
      // A Kerberos attempt fails here, before any token; unrestricted Negotiate goes on with
      // NTLM alone, the Kerberos mechanism finding the attempt's cache empty.
      const uint32_t status = s.InitialTicket(user, password->value);
      if (status != SEC_E_OK && (kerberos || s.ccacheName.empty())) return status;
      s.lastError.clear();
      store.push_back({kKrb5CcacheKey, s.ccacheName.c_str()});
    }
    if (!kerberos) {
      ntHash.emplace(identity.password);
      store.push_back({kNtlmHashKey, ntHash->text});
    }
    gss_buffer_desc nameBuffer = {user.size(), user.data()};
    const OM_uint32 major = gss_import_name(&minor, &nameBuffer, GSS_C_NT_USER_NAME, &name);
    if (GSS_ERROR(major)) return s.Fail("gss_import_name", major, minor);
  }

  gss_OID_set_desc spnego = {1, &kSpnegoOid};
  gss_key_value_set_desc credStore = {static_cast<OM_uint32>(store.size()), store.data()};
  OM_uint32 major = gss_acquire_cred_from(&minor, name, GSS_C_INDEFINITE, &spnego, GSS_C_INITIATE,
                                          store.empty() ? GSS_C_NO_CRED_STORE : &credStore, &s.cred,
                                          nullptr, nullptr);
  if (name != GSS_C_NO_NAME) {
    OM_uint32 ignored = 0;
    gss_release_name(&ignored, &name);
  }
  if (GSS_ERROR(major)) return s.Fail("gss_acquire_cred_from", major, minor);
  if (s.mech != GSS_C_NO_OID) {
    gss_OID_set_desc only = {1, s.mech};
    major = gss_set_neg_mechs(&minor, s.cred, &only);
    if (GSS_ERROR(major)) return s.Fail("gss_set_neg_mechs", major, minor);
  }
  s.acquired = true;
  // An empty ticket cache of the current logon (or, unrestricted, a Kerberos password the KDC
  // refused) leaves SPNEGO holding credentials of the other mechanisms only. SPNEGO does not
  // tell which mechanisms its credential holds, so that shows at the first step, which then
  // fails before any token.
  return SEC_E_OK;
}

uint32_t SecurityContext::InitializeContext(std::optional<std::u16string_view> target,
                                            std::u16string_view server,
                                            std::span<const uint8_t> input, SecurityToken& output) {
  Impl& s = *m_Impl;
  output.Release();
  if (!s.acquired) return s.Fail("no credentials acquired", SEC_E_NO_CREDENTIALS);
  // SPNEGO reads a missing token on a later step through a null pointer, and steps after the
  // exchange ended find a context in no state to go on from: both are refused here.
  if (s.finished) return s.Fail("the exchange has ended", SEC_E_INVALID_TOKEN);
  if (s.context != GSS_C_NO_CONTEXT && input.empty()) {
    return s.Fail("no server token for a step after the first", SEC_E_INVALID_TOKEN);
  }
  OM_uint32 minor = 0;
  if (s.target == GSS_C_NO_NAME) {
    // A named target is a Kerberos principal as written: a host-based name would lower-case
    // its host part. Packages without a target still need a peer name under GSS-API.
    std::string text;
    gss_OID type;
    if (target.has_value()) {
      text = Utf16ToUtf8(*target);
      type = GSS_KRB5_NT_PRINCIPAL_NAME;
    } else {
      text = "host@" + Utf16ToUtf8(server.empty() ? std::u16string_view(u"localhost") : server);
      type = GSS_C_NT_HOSTBASED_SERVICE;
    }
    gss_buffer_desc buffer = {text.size(), text.data()};
    const OM_uint32 major = gss_import_name(&minor, &buffer, type, &s.target);
    if (GSS_ERROR(major)) return s.Fail("gss_import_name", major, minor);
  }

  // The NTLM package of Debian 12 crashes on some CHALLENGE messages (see ntlm_challenge.h), so
  // a server's token that would take one to it is refused here, as a defective token.
  if (!input.empty() && CheckServerTokenForNtlm(input) == NtlmTokenCheck::kRefused) {
    s.finished = true;
    return s.Fail(
        "server token refused before the NTLM package: malformed SPNEGO, or an NTLM message "
        "other than a CHALLENGE whose fields lie inside it and whose TargetName is not empty",
        SEC_E_INVALID_TOKEN);
  }

  gss_buffer_desc in = {input.size(), const_cast<uint8_t*>(input.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  gss_OID actualMech = GSS_C_NO_OID;
  OM_uint32 flags = 0;
  const OM_uint32 major = gss_init_sec_context(
      &minor, s.cred, &s.context, s.target, &kSpnegoOid, GSS_C_MUTUAL_FLAG, GSS_C_INDEFINITE,
      GSS_C_NO_CHANNEL_BINDINGS, input.empty() ? GSS_C_NO_BUFFER : &in, &actualMech, &out, &flags,
      nullptr);
  if (GSS_ERROR(major)) {
    // A failing step may still produce a reject token for the peer. It is never sent.
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &out);
    s.finished = true;
    return s.Fail("gss_init_sec_context", major, minor);
  }
  output = SecurityToken(out.value, out.length, &ReleaseToken);
  if ((major & GSS_S_CONTINUE_NEEDED) == 0) {
    s.finished = true;
    const uint32_t verdict = s.CheckCompleted(actualMech, flags);
    if (verdict != SEC_E_OK) {
      output.Release();
      return verdict;
    }
  }
  return MapStatus(major, minor);
}

}  // namespace QuorvelCSC::platform
