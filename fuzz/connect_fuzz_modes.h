// The sessions connect_fuzz plays a server to, one per authentication mode and package route,
// and the layout of its input. Shared with the test that records the seed corpus from genuine
// exchanges with the reference server, so that seeds and target read inputs alike.
//
// Input layout: byte 0 picks the mode (modulo kConnectModes.size()); byte 1 holds the number of
// operations after Connect (its low 2 bits), one bit per operation (bits 2 to 4; 1: the reset
// exchange, 0: Call), and whether the calling component name is the library's own (bit 7); byte
// 2 is the frame type of each Call. The rest is every byte the server sends.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quorvel_fuzz {

struct ConnectMode {
  std::string_view name;
  std::string_view constr;
};

// Every wait bounded by TIMEOUT; no pooling, so each run owns its connection. The NTLM
// credentials are those of the throwaway realm's NTLM user file.
inline constexpr std::array<ConnectMode, 8> kConnectModes = {{
    {"none", "[;];AUTHENTICATION=None;TIMEOUT=2;TIMEINPOOL=0"},
    {"anonymous", "[;];ANONYMOUS=True;TIMEOUT=2;TIMEINPOOL=0"},
    {"external", "[;];AUTHENTICATION=External;TIMEOUT=2;TIMEINPOOL=0;KEY=fuzz"},
    {"ntlm_explicit",
     "[;];DOMAIN=QDOM;USER=bob;PASSWORD= bob pw 2 ;SECURITYPACKAGE=NTLM;TIMEOUT=2;TIMEINPOOL=0"},
    {"ntlm_current_logon", "[;];SECURITYPACKAGE=NTLM;TIMEOUT=2;TIMEINPOOL=0"},
    // Kerberos first: without a reachable KDC its attempt fails before any token, and NTLM
    // takes over on the same connection.
    {"default_list", "[;];DOMAIN=QDOM;USER=bob;PASSWORD= bob pw 2 ;TIMEOUT=2;TIMEINPOOL=0"},
    {"kerberos_only", "[;];SECURITYPACKAGE=Kerberos;TIMEOUT=2;TIMEINPOOL=0"},
    {"negotiate_unrestricted", "[;];SECURITYPACKAGE=;TIMEOUT=2;TIMEINPOOL=0"},
}};

// The request every Call sends: one Int32 item.
inline constexpr int32_t kRequestValue = 42;

}  // namespace quorvel_fuzz
