// The server side of the token exchange against clients that misbehave: frames come from a
// queue and answers go to a list, so each case shows exactly what the server wrote back.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "acceptor.h"
#include "platform/security.h"
#include "support/krb5_realm.h"

namespace {

using quorvel_ref::Acceptor;
using quorvel_ref::ServeTokenExchange;
using quorvel_test::Krb5Realm;
using Payload = std::vector<uint8_t>;

const auto* const kRealmEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel_test::Krb5Environment);

struct Frame {
  int8_t type;
  Payload payload;
};

// The client's frames as queued; the connection ends when the queue is empty.
class QueueIo : public quorvel_ref::FrameIo {
 public:
  explicit QueueIo(std::deque<Frame> in) : m_In(std::move(in)) {}
  bool ReadFrame(int8_t& type, Payload& payload) override {
    if (m_In.empty()) return false;
    type = m_In.front().type;
    payload = std::move(m_In.front().payload);
    m_In.pop_front();
    return true;
  }
  void WriteFrame(int8_t type, std::span<const uint8_t> payload) override {
    written.push_back({type, Payload(payload.begin(), payload.end())});
  }
  std::vector<Frame> written;

 private:
  std::deque<Frame> m_In;
};

// A real NTLM client's first token, for exchanges that must get past the first step.
Payload NtlmFirstToken() {
  QuorvelCSC::platform::SecurityContext client;
  QuorvelCSC::platform::SecurityIdentity identity;
  identity.package = u"NTLM";
  EXPECT_EQ(client.AcquireCredentials(identity), QuorvelCSC::platform::SEC_E_OK);
  QuorvelCSC::platform::SecurityToken token;
  EXPECT_EQ(client.InitializeContext(std::nullopt, u"localhost", {}, token),
            QuorvelCSC::platform::SEC_I_CONTINUE_NEEDED);
  return Payload(token.data(), token.data() + token.size());
}

TEST(AcceptorTest, MisbehavingClientsGetAnErrorFrame) {
  ASSERT_TRUE(Krb5Realm::Get().NtlmError().empty()) << Krb5Realm::Get().NtlmError();
  const Payload first = NtlmFirstToken();
  struct Case {
    const char* name;
    Payload firstToken;
    std::deque<Frame> later;
    size_t tokensWritten;  // the server's tokens before its error frame
  };
  const std::vector<Case> cases = {
      {"empty first token", {}, {}, 0},
      {"no token at all", {1, 2, 3, 4}, {}, 0},
      {"first token too long", Payload(quorvel_ref::kMaxClientTokenSize + 1, 0x60), {}, 0},
      {"a frame of another type where a token belongs", first, {{5, {1, 2, 3}}}, 1},
      {"an empty token where the next belongs", first, {{1, {}}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Acceptor acceptor({Krb5Realm::Get().Keytab()});
    QueueIo io(c.later);
    std::string client = "unchanged";
    EXPECT_FALSE(ServeTokenExchange(acceptor, io, c.firstToken, &client));
    ASSERT_EQ(io.written.size(), c.tokensWritten + 1);
    for (size_t i = 0; i < c.tokensWritten; ++i) EXPECT_EQ(io.written[i].type, 1);
    EXPECT_EQ(io.written.back().type, 0);
    // An error text in UTF-16LE, ended by a NUL unit.
    const Payload& text = io.written.back().payload;
    ASSERT_GE(text.size(), 4u);
    EXPECT_EQ(text.size() % 2, 0u);
    EXPECT_EQ(text[text.size() - 1], 0);
    EXPECT_EQ(text[text.size() - 2], 0);
    EXPECT_EQ(client, "unchanged");
    EXPECT_EQ(acceptor.ClientName(), "");
  }
}

// A client that goes away in the middle gets nothing more, and a finished acceptor accepts no
// further token.
TEST(AcceptorTest, ClientGoneAndAcceptorSpent) {
  ASSERT_TRUE(Krb5Realm::Get().NtlmError().empty()) << Krb5Realm::Get().NtlmError();
  Acceptor acceptor({Krb5Realm::Get().Keytab()});
  QueueIo io({});
  EXPECT_FALSE(ServeTokenExchange(acceptor, io, NtlmFirstToken(), nullptr));
  ASSERT_EQ(io.written.size(), 1u);  // the server's challenge, then the connection ended
  EXPECT_EQ(io.written[0].type, 1);

  Acceptor failed({Krb5Realm::Get().Keytab()});
  EXPECT_EQ(failed.Accept(Payload{1, 2, 3}).state, Acceptor::State::Failed);
  const Acceptor::Step again = failed.Accept(NtlmFirstToken());
  EXPECT_EQ(again.state, Acceptor::State::Failed);
  EXPECT_TRUE(again.token.empty());
}

}  // namespace
