// quorvel-dump on captures: its renderings against golden files, its rewrite through our own
// writers, and corrupt input, which must end in a message and exit status 1, never a crash.
// archive.hex was written by this library (the object items by our codec); graph.nrbf is a
// stream written by .NET's binary formatter (Mono 6.8): shared objects, a cycle, value types.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kCaptures = QUORVEL_CAPTURES;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

struct Outcome {
  int status;  // the exit status, or -1 when the tool died of a signal
  std::string out;
  std::string err;
};

class DumpTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quorvel-dump-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_Dir = dir;
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }

  // Runs the tool with `args`, standard input from `stdinFile` (or nothing).
  Outcome Tool(const std::string& args, const std::string& stdinFile = "/dev/null") {
    const std::string out = m_Dir + "/out";
    const std::string err = m_Dir + "/err";
    const std::string cmd =
        std::string(QUORVEL_DUMP) + " " + args + " < " + stdinFile + " > " + out + " 2> " + err;
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
  }

  std::string m_Dir;
};

TEST_F(DumpTool, RendersCapturesAsTheGoldenFilesShow) {
  const struct {
    const char* args;
    const char* golden;
  } cases[] = {
      {"--hex archive.hex", "archive.txt"},
      {"--hex --json archive.hex", "archive.json"},
      {"--nrbf graph.nrbf", "graph.txt"},
      {"--nrbf --json graph.nrbf", "graph.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string args = c.args;
    args.replace(args.rfind(' ') + 1, std::string::npos,
                 kCaptures + "/" + args.substr(args.rfind(' ') + 1));
    const Outcome r = Tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Slurp(kCaptures + "/" + c.golden));
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DumpTool, ReadsStandardInputAndRawBytes) {
  const Outcome fromFile = Tool("--nrbf " + kCaptures + "/graph.nrbf");
  const Outcome fromStdin = Tool("--nrbf -", kCaptures + "/graph.nrbf");
  EXPECT_EQ(fromStdin.status, 0);
  EXPECT_EQ(fromStdin.out, fromFile.out);
}

TEST_F(DumpTool, RewriteSurvivesOurCodec) {
  // The archive's objects were written by our codec, so our rewrite is byte for byte the same.
  const std::string again = m_Dir + "/again.hex";
  ASSERT_EQ(Tool("--hex --rewrite " + again + " " + kCaptures + "/archive.hex").status, 0);
  std::string original = Slurp(kCaptures + "/archive.hex");
  std::erase_if(original, [](char c) { return c == ' ' || c == '\n'; });
  EXPECT_EQ(Slurp(again), original + "\n");

  // The .NET stream comes back in our own layout, as the same graph.
  const std::string stream = m_Dir + "/again.nrbf";
  ASSERT_EQ(Tool("--nrbf --rewrite " + stream + " " + kCaptures + "/graph.nrbf").status, 0);
  const Outcome r = Tool("--nrbf " + stream);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string golden = Slurp(kCaptures + "/graph.txt");
  EXPECT_EQ(r.out.substr(r.out.find('\n')), golden.substr(golden.find('\n')));
}

TEST_F(DumpTool, CorruptInputFailsWithAMessage) {
  std::string archive = Slurp(kCaptures + "/archive.hex");
  std::erase_if(archive, [](char c) { return c == ' ' || c == '\n'; });
  // The first object item's stream starts at byte 138; a remoting call record there is refused.
  std::string methodCall = archive;
  methodCall.replace(2 * 138 + 2 * 17, 2, "15");
  const std::string graph = Slurp(kCaptures + "/graph.nrbf");
  const struct {
    const char* name;
    std::string input;
    const char* args;
    const char* message;
  } cases[] = {
      {"TruncatedArchive", archive.substr(0, 2 * 200), "--hex", "size (421) does not fit"},
      {"TruncatedObject", "c8000000" + archive.substr(8, 2 * 196), "--hex",
       "XObject item at offset 129"},
      {"MethodCallInObject", methodCall, "--hex", "method call"},
      {"OddHex", "0800000", "--hex", "odd number"},
      {"NotHex", "08 zz", "--hex", "not a hex digit"},
      {"ShortHeader", "0800", "--hex", "not an archive"},
      {"SizeBeyondBytes", "ff00000000000000", "--hex", "does not fit"},
      {"CountMismatch", "0800000001000000", "--hex", "counts 1 items but 0"},
      {"TruncatedStream", graph.substr(0, 150), "--nrbf", "not a readable MS-NRBF stream"},
      {"EmptyStream", "", "--nrbf", "serialization header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = m_Dir + "/input";
    Spit(file, c.input);
    const Outcome r = Tool(c.args, file);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("quorvel-dump: corrupt input: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
