// The codec against .NET's own binary formatter, both ways, case by case. Each case is built
// here and in Peer.cs alike. .NET to us: the peer serializes the case and our reader's graph
// must match ours value by value (Equivalent). Us to .NET: our writer serializes the case and
// the peer deserializes it and compares what it got with its own, value by value and type by
// type (a lenient reader that merely accepts the stream proves little).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "nrbf/render.h"
#include "quorvel/client_error.h"
#include "quorvel/nrbf.h"

namespace QuorvelCSC::nrbf {
namespace {

const std::u16string kLib = u"QuorvelPeer, Version=0.0.0.0, Culture=neutral, PublicKeyToken=null";

// .NET's double.NaN has the sign bit set; floats are compared bit for bit.
const double kDotNetNaN = std::bit_cast<double>(uint64_t{0xFFF8000000000000});

std::shared_ptr<ClassObject> Pt(int32_t x, int16_t y) {
  auto p = MakeClass(u"Peer.Pt", kLib);
  p->Add(u"X", x).Add(u"Y", y);
  return p;
}

std::shared_ptr<ClassObject> Person(std::u16string name, int32_t age) {
  auto p = MakeClass(u"Peer.Person", kLib);
  p->Add(u"Name", std::move(name)).Add(u"Age", age).Add(u"Friend", nullptr).Add(u"Tag", nullptr);
  p->Add(u"Where", Pt(0, 0));
  return p;
}

std::shared_ptr<ArrayObject> Ints(std::vector<int32_t> v) {
  return MakePrimitiveArray(std::move(v));
}

Value AllTypes() {
  auto c = MakeClass(u"Peer.AllTypes", kLib);
  c->Add(u"Bo", true).Add(u"By", uint8_t{255}).Add(u"SB", int8_t{-128}).Add(u"Ch", u'\u20ac');
  c->Add(u"I16", std::numeric_limits<int16_t>::min()).Add(u"U16", uint16_t{65535});
  c->Add(u"I32", std::numeric_limits<int32_t>::min()).Add(u"U32", uint32_t{4294967295u});
  c->Add(u"I64", std::numeric_limits<int64_t>::max()).Add(u"U64", uint64_t{1} << 63);
  c->Add(u"F", -2.5f).Add(u"D", 3.141592653589793);
  c->Add(u"M", Decimal::Parse("79228162514264337593543950335"));
  c->Add(u"T", DateTime{3155378975999999999, 2});
  c->Add(u"S", TimeSpan{std::numeric_limits<int64_t>::min()});
  c->Add(u"Str", u"").Add(u"NoStr", nullptr);
  return c;
}

Value Arrays() {
  auto offset = std::make_shared<ArrayObject>(TypeSpec::Of(PrimitiveType::Int32),
                                              std::vector<int32_t>{2}, std::vector<int32_t>{5});
  offset->Primitives<int32_t>() = {7, 8};
  auto grid = std::make_shared<ArrayObject>(TypeSpec::Of(PrimitiveType::Int32),
                                            std::vector<int32_t>{2, 3}, std::vector<int32_t>{});
  grid->Primitives<int32_t>() = {1, 2, 3, 4, 5, 6};
  auto p = Person(u"P", 1);
  auto c = MakeClass(u"Peer.Arrays", kLib);
  c->Add(u"Ints", Ints({1, -1, std::numeric_limits<int32_t>::max()}));
  c->Add(u"Strs", MakeArray(TypeSpec::Simple(BinaryType::String), {u"a", nullptr, nullptr, u"b"}));
  c->Add(u"Objs", MakeArray(TypeSpec::Simple(BinaryType::Object),
                            {int32_t{1}, int64_t{2}, u'c', Decimal::Parse("1.25"), DateTime{5, 0},
                             u"s", nullptr, Ints({3})}));
  c->Add(u"Grid", grid);
  c->Add(u"Jagged",
         MakeArray(TypeSpec::ArrayOf(PrimitiveType::Int32), {Ints({1}), nullptr, Ints({})}));
  c->Add(u"Bytes", MakePrimitiveArray<uint8_t>({0, 1, 255}));
  c->Add(u"Chars", MakeArray(TypeSpec::Of(PrimitiveType::Char), {u'a', u'\u00e9', u'\u20ac'}));
  c->Add(u"Doubles", MakeArray(TypeSpec::Of(PrimitiveType::Double),
                               {kDotNetNaN, -std::numeric_limits<double>::infinity(), 1e-300}));
  c->Add(u"Decs", MakeArray(TypeSpec::Of(PrimitiveType::Decimal),
                            {Decimal::Parse("0.001"), Decimal::Parse("-100")}));
  c->Add(u"People", MakeArray(TypeSpec::ClassNamed(u"Peer.Person", kLib), {p, nullptr, p}));
  c->Add(u"Pts", MakeArray(TypeSpec::ClassNamed(u"Peer.Pt", kLib), {Pt(1, 2), Pt(-3, -4)}));
  c->Add(u"Offset", offset);
  return c;
}

Value Graph() {
  auto a = Person(u"A", 30);
  auto b = Person(u"B", 40);
  *a->Find(u"Where") = Pt(1, 2);
  *a->Find(u"Friend") = b;
  *a->Find(u"Tag") = Value::Weak(a);
  *b->Find(u"Friend") = Value::Weak(a);
  *b->Find(u"Tag") = u"t";
  auto list = MakeArray(TypeSpec::Simple(BinaryType::Object), {a, b, a, nullptr});
  list->Elements()[3] = Value::Weak(list);
  return list;
}

Value Nulls() {
  std::vector<Value> items;
  for (int32_t run : {1, 2, 255, 256, 300}) {
    items.insert(items.end(), static_cast<size_t>(run), Value());
    items.emplace_back(run);
  }
  return MakeArray(TypeSpec::Simple(BinaryType::Object), std::move(items));
}

// One string instance twice beside another string; and in a string[2,2].
Value SharedStrings() {
  const Value s = u"xxx";
  return MakeArray(TypeSpec::Simple(BinaryType::Object), {u"a", s, s});
}

Value StringGrid() {
  const Value s = u"yy";
  auto g = std::make_shared<ArrayObject>(TypeSpec::Simple(BinaryType::String),
                                         std::vector<int32_t>{2, 2}, std::vector<int32_t>{});
  g->Elements()[0] = s;
  g->Elements()[1] = u"b";
  g->Elements()[3] = s;
  return g;
}

struct Case {
  const char* name;
  Value value;
};

std::vector<Case> Cases() {
  return {
      {"Int32", int32_t{42}},
      {"Boolean", true},
      {"Char", u'\u00e9'},
      {"Byte", uint8_t{200}},
      {"SByte", int8_t{-5}},
      {"Int16", int16_t{-300}},
      {"UInt16", uint16_t{65000}},
      {"UInt32", uint32_t{4000000000u}},
      {"Int64", std::numeric_limits<int64_t>::min()},
      {"UInt64", std::numeric_limits<uint64_t>::max()},
      {"Single", 1.5f},
      {"Double", -0.0},
      {"Decimal", Decimal::Parse("-1.50")},
      {"DateTime", DateTime{630822816000000000, 1}},
      {"TimeSpan", TimeSpan{-5}},
      {"String", u"Gr\u00fc\u00dfe \u20ac \U0001D11E"},
      {"AllTypes", AllTypes()},
      {"Arrays", Arrays()},
      {"Graph", Graph()},
      {"Nulls", Nulls()},
      // A character beyond U+FFFF in a char[] is a surrogate pair: four chars.
      {"AstralChars", MakePrimitiveArray<char16_t>({u'A', 0xD83D, 0xDE00, u'B'})},
      {"SharedStrings", SharedStrings()},
      {"StringGrid", StringGrid()},
  };
}

class MonoPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(QUORVEL_MONO).empty() || std::string(QUORVEL_PEER_EXE).empty()) {
      GTEST_SKIP() << "Mono (mcs and mono) is not installed; the .NET round trips need it";
    }
    char dir[] = "/tmp/quorvel-mono-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_Dir = dir;
  }
  void TearDown() override {
    if (!m_Dir.empty()) std::filesystem::remove_all(m_Dir);
  }

  // Runs the peer; returns its exit status and leaves its standard output in `out`.
  int Peer(const std::string& verb, const std::string& name, const std::string& file,
           std::string& out) {
    const std::string cmd = std::string(QUORVEL_MONO) + " " + QUORVEL_PEER_EXE + " " + verb + " " +
                            name + " " + file + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string m_Dir;
};

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(MonoPeer, DotNetStreamsReadAsTheSameValues) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = m_Dir + "/" + c.name + ".net";
    std::string out;
    ASSERT_EQ(Peer("emit", c.name, file, out), 0) << out;
    const Value got = Deserialize(ReadFile(file));
    EXPECT_TRUE(Equivalent(got, c.value))
        << "read:     " << RenderText(got) << "\nexpected: " << RenderText(c.value);
  }
}

TEST_F(MonoPeer, OurStreamsReadInDotNetAsTheSameValues) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = m_Dir + "/" + c.name + ".ours";
    WriteFile(file, Serialize(c.value));
    std::string out;
    EXPECT_EQ(Peer("check", c.name, file, out), 0) << out;
    EXPECT_NE(out.find("\nOK"), std::string::npos) << out;
  }
}

// A .NET stream read by us and written back by us is still the same graph for .NET: shared
// string instances included.
TEST_F(MonoPeer, DotNetStreamsSurviveOurRewrite) {
  for (const char* name :
       {"AllTypes", "Arrays", "Graph", "AstralChars", "SharedStrings", "StringGrid"}) {
    SCOPED_TRACE(name);
    const std::string in = m_Dir + "/" + name + ".net";
    const std::string again = m_Dir + "/" + name + ".again";
    std::string out;
    ASSERT_EQ(Peer("emit", name, in, out), 0) << out;
    WriteFile(again, Serialize(Deserialize(ReadFile(in))));
    EXPECT_EQ(Peer("check", name, again, out), 0) << out;
  }
}

// Without member types a class's primitive members are bare bytes: a boxed primitive of the
// core library has a known layout and reads, a class of the application's fails clearly.
TEST_F(MonoPeer, StreamsWithoutMemberTypes) {
  std::string out;
  const std::string boxed = m_Dir + "/boxed.untyped";
  ASSERT_EQ(Peer("emit-untyped", "Int32", boxed, out), 0) << out;
  EXPECT_EQ(Deserialize(ReadFile(boxed)).As<int32_t>(), 42);

  const std::string graph = m_Dir + "/graph.untyped";
  ASSERT_EQ(Peer("emit-untyped", "Graph", graph, out), 0) << out;
  try {
    Deserialize(ReadFile(graph));
    ADD_FAILURE() << "a class without member types was read";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.Source(), kSource);
    EXPECT_NE(std::string(e.what()).find("Peer.Person was written without member types"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace QuorvelCSC::nrbf
