// quorvel-dump on captures: its renderings against golden files, its rewrite through our own
// writers, and corrupt input, which must end in a message and exit status 1, never a crash.
// archive.hex was written by this library (the object items by our codec); graph.nrbf is a
// stream written by .NET's binary formatter (Mono 6.8): shared objects, a cycle, value types.
// archive.xxd, archive.hexdump and archive.xxd-i are archive.hex's bytes as xxd, hexdump -C and
// xxd -i print them. The hostile inputs (names that hold line breaks, quotes and backslashes;
// trace files with record times far apart and going backwards) are the tool's fuzz seeds, in
// fuzz/corpus/dump_fuzz.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/nrbf.h"
#include "quorvel/trace.h"
#include "support/test_server.h"

namespace {

const std::string kCaptures = QUORVEL_CAPTURES;
const std::string kCorpora = QUORVEL_FUZZ_CORPORA;
const std::string kHostile = kCorpora + "/dump_fuzz";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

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

  // Runs the tool with `args`, standard input from `stdinFile` (or nothing), standard output
  // to `stdoutFile` (or a file the outcome holds).
  Outcome Tool(const std::string& args, const std::string& stdinFile = "/dev/null",
               std::string stdoutFile = {}) {
    if (stdoutFile.empty()) stdoutFile = m_Dir + "/out";
    const std::string err = m_Dir + "/err";
    const std::string cmd = std::string(QUORVEL_DUMP) + " " + args + " < " + stdinFile + " > " +
                            stdoutFile + " 2> " + err;
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            stdoutFile == m_Dir + "/out" ? Slurp(stdoutFile) : "", Slurp(err)};
  }

  std::string Input(const std::string& text) {
    const std::string file = m_Dir + "/input";
    Spit(file, text);
    return file;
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
      {"--hex --json-lines archive.hex", "archive.jsonl"},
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

  // "-" is standard output, and then it carries the rewritten bytes alone.
  const Outcome hexOut = Tool("--hex --rewrite - " + kCaptures + "/archive.hex");
  EXPECT_EQ(hexOut.status, 0) << hexOut.err;
  EXPECT_EQ(hexOut.out, Slurp(again));
  const Outcome rawOut = Tool("--json --nrbf --rewrite=- " + kCaptures + "/graph.nrbf");
  EXPECT_EQ(rawOut.status, 0) << rawOut.err;
  EXPECT_EQ(rawOut.out, Slurp(stream));
}

TEST_F(DumpTool, ReadsTheHexThatToolsPrint) {
  const std::string golden = Slurp(kCaptures + "/archive.txt");
  for (const char* capture : {"archive.xxd", "archive.hexdump", "archive.xxd-i"}) {
    SCOPED_TRACE(capture);
    const Outcome r = Tool("--hex " + kCaptures + "/" + capture);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, golden);
  }

  // A byte array of 64 zeros, whose repeated lines the dumps squeeze into "*"; comments.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"HexdumpStar",
       "00000000  4d 00 00 00 01 00 00 00  0b 40 00 00 00 00 00 00  |M........@......|\n"
       "00000010  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
       "*\n"
       "00000040  00 00 00 00 00 00 00 00  00 00 00 00 00           |.............|\n"
       "0000004d\n"},
      {"XxdStarAndComments",
       "# a capture, annotated\n"
       "00000000: 4d00 0000 0100 0000 0b40 0000 0000 0000  M........@......\n"
       "00000010: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"
       "*  # zeros up to the last line\n"
       "00000040: 0000 0000 0000 0000 0000 0000 00        .............  # the end\n"},
      {"PlainWithPrefixesAndComments",
       "# header: size 77, one item\r\n"
       "0x4d, 0x0, 0x00, 0X00,  01000000  # count\r\n"
       "0b 40 00 00 00\n" +
           std::string(128, '0') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = Tool("--hex", Input(c.text));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("archive size 77, count 1, version 0\n0 @8 XByteArray [64] 00 00", 0), 0u)
        << r.out;
  }
}

TEST_F(DumpTool, HexGivenAsRawBytesGetsAHint) {
  // Read raw, hex text would make a header of absurd size; the tool says what it is instead.
  const struct {
    const char* args;
    const char* file;
    const char* kind;
  } cases[] = {
      {"", "archive.hex", "an archive"},
      {"", "archive.xxd", "an archive"},
      {"--nrbf", "archive.hexdump", "an MS-NRBF stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome r = Tool(std::string(c.args) + " " + kCaptures + "/" + c.file);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("quorvel-dump: the input is hex text, not ") + c.kind +
                         "; read it with --hex\n");
  }
}

TEST_F(DumpTool, JsonIsOneDocumentAndJsonLinesOneObjectALine) {
  if (std::system("jq --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  // jq -s reads every JSON text of the output into one array, and fails on anything else.
  const auto jq = [&](const std::string& args, const std::string& filter) {
    const std::string out = m_Dir + "/json";
    EXPECT_EQ(Tool(args, "/dev/null", out).status, 0);
    return std::system(("jq -e -s '" + filter + "' " + out + " > /dev/null").c_str()) == 0;
  };
  const std::string archive = kCaptures + "/archive.hex";
  EXPECT_TRUE(jq("--hex --json " + archive,
                 "length == 1 and (.[0] | .kind == \"archive\" and (.items | length) == .count "
                 "and .items[15].value.array == \"Object\")"));
  EXPECT_TRUE(jq("--hex --json-lines " + archive,
                 "length == 18 and .[0].kind == \"archive\" and .[0].count == 17 and "
                 "(.[1:] | map(.index)) == [range(17)]"));
  for (const char* option : {"--json", "--json-lines"}) {
    EXPECT_TRUE(jq(std::string("--nrbf ") + option + " " + kCaptures + "/graph.nrbf",
                   "length == 1 and .[0].kind == \"nrbf\" and .[0].bytes == 307"))
        << option;
  }
}

TEST_F(DumpTool, BrokenInputGivesNoHalfDocument) {
  // A capture cut short: the items whole before the cut still come out as text and as JSON
  // lines, then the failure; a JSON document does not come out at all, so no reader takes a
  // part for the whole.
  std::string archive = Slurp(kCaptures + "/archive.hex");
  std::erase_if(archive, [](char c) { return c == ' ' || c == '\n'; });
  const std::string hexCut = Input(archive.substr(0, 2 * 200));
  std::string raw;
  for (size_t i = 0; i + 1 < archive.size(); i += 2) {
    raw += static_cast<char>(std::stoi(archive.substr(i, 2), nullptr, 16));
  }
  const std::string rawCut = m_Dir + "/cut.bin";
  Spit(rawCut, raw.substr(0, 60));  // head -c 60: the cut falls inside item 7, at offset 59
  const struct {
    std::string args;
    size_t lines;  // the header's, then one per whole item
    const char* message;
  } cases[] = {
      {"--hex " + hexCut, 1 + 15, "item 15 at offset 129 is cut short"},
      {"--hex --json-lines " + hexCut, 1 + 15, "item 15 at offset 129 is cut short"},
      {"--hex --json " + hexCut, 0, "does not fit the 200 bytes given"},
      {"--json-lines " + rawCut, 1 + 7, "item 7 at offset 59 is cut short"},
      {rawCut, 1 + 7, "does not fit the 60 bytes given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = Tool(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), c.lines) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  const Outcome lines = Tool("--json-lines " + rawCut);
  EXPECT_NE(lines.out.find("{\"index\": 6, \"offset\": 57, \"tag\": \"XBool\", \"value\": true}\n"),
            std::string::npos)
      << lines.out;
}

TEST_F(DumpTool, HelpUsageAndFileErrors) {
  const Outcome help = Tool("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: quorvel-dump [options] [FILE]\n", 0), 0u);
  EXPECT_NE(help.out.find("Exit status"), std::string::npos);
  EXPECT_EQ(help.err, "");

  const std::string archive = kCaptures + "/archive.hex";
  const struct {
    std::string args;
    const char* message;
    std::string stdoutFile;
  } cases[] = {
      {"--bogus", "unknown option --bogus\n(see quorvel-dump --help)\n", {}},
      {"--hex --rewrite", "--rewrite needs a file name", {}},
      {"--rewrite= x", "--rewrite needs a file name", {}},
      {"--hex=yes x", "--hex takes no value", {}},
      {"--json --json-lines x", "exclude each other", {}},
      {"a b", "one input at most, not both a and b", {}},
      {"/nonexistent/in", "cannot open /nonexistent/in: No such file or directory\n", {}},
      {kCaptures, (": Is a directory\n"), {}},
      {"--hex --rewrite /nonexistent/out " + archive,
       "cannot write /nonexistent/out: No such file or directory\n",
       {}},
      {"--hex " + archive, "cannot write standard output: No space left on device\n", "/dev/full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = Tool(c.args, "/dev/null", c.stdoutFile);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("quorvel-dump: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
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
      {"XxdLineLost",
       "00000000: 0800 0000 0000 0000  ........\n00000010: 0000 0000 0000 0000  ........\n",
       "--hex", "line 2: the offset 10 does not follow the bytes before it (8)"},
      {"XxdOddGroup", "00000000: 0800 0000 0000 000  .......\n", "--hex", "not whole bytes"},
      {"HexdumpWordsSwapped", "0000000 0008 0000 0000 0000\n0000008\n", "--hex",
       "hexdump's default output"},
      {"HexdumpStarAtEnd", "00000000  08 00 00 00 00 00 00 00  |........|\n*\n", "--hex",
       "ends in a \"*\" line"},
      {"HexdumpStarTooFar", "00000000  08 00 00 00 00 00 00 00  |........|\n*\n100000000000\n",
       "--hex", "stand for more than"},
      {"WideHexNumber", "0x0800 0x00", "--hex", "a 0x number holds one byte, not \"0x0800\""},
      {"UnclosedArray", "unsigned char a[] = {0x08, 0x00,\n", "--hex", "never closed"},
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

// Names in a graph (class, library, member and array type names) and strings hold line breaks
// that would print what looks like further items, and quotes and backslashes that would end a
// JSON string early. Text shows each item on one line, such names quoted; JSON gives them back
// exactly; 64-bit integers come out exact.
TEST_F(DumpTool, NamesFromTheInputCannotForgeOrBreakTheOutput) {
  const Outcome text = Tool(kHostile + "/names_archive");
  EXPECT_EQ(text.status, 0) << text.err;
  const std::vector<std::string> lines = Lines(text.out);
  ASSERT_EQ(lines.size(), 1u + 3u) << text.out;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(std::to_string(i - 1) + " @", 0), 0u) << lines[i];
  }
  EXPECT_NE(text.out.find(R"(1 @65 XObject "A\n1 @99 XInt32 7"@"Lib\"\\\n2 @1 XBool true"{)"),
            std::string::npos)
      << text.out;

  const Outcome stream = Tool("--nrbf " + kHostile + "/names_stream");
  EXPECT_EQ(stream.status, 0) << stream.err;
  EXPECT_EQ(Lines(stream.out).size(), 2u) << stream.out;

  // Every record of the trace on its own "#N" line, whatever its payload or error text holds.
  const Outcome trace = Tool("--trace " + kHostile + "/trace_extreme_times");
  EXPECT_EQ(trace.status, 0) << trace.err;
  int records = 0;
  for (const std::string& line : Lines(trace.out)) {
    if (line[0] == '#') {
      EXPECT_EQ(line.rfind("#" + std::to_string(records++) + " ", 0), 0u) << line;
    } else if (line != "6 frames") {
      EXPECT_EQ(line.rfind("  ", 0), 0u) << line;
    }
  }
  EXPECT_EQ(records, 6);

  if (std::system("jq --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  const std::string json = m_Dir + "/names.json";
  ASSERT_EQ(Tool("--json " + kHostile + "/names_archive", "/dev/null", json).status, 0);
  const std::string filter =
      R"(.items[1].value | .class == "A\n1 @99 XInt32 7" and )"
      R"(.library == "Lib\"\\\n2 @1 XBool true, Version=1.0.0.0" and )"
      R"(.members[0].name == "m\n3 @5 XInt16 1" and .members[0].value.array == "T\"\\\n" and )"
      R"(.members[1].value.Int64 == "9223372036854775807" and )"
      R"(.members[2].value.UInt64 == "18446744073709551615")";
  EXPECT_EQ(std::system(("jq -e '" + filter + "' " + json + " > /dev/null").c_str()), 0);
  EXPECT_EQ(
      std::system(
          ("jq -e '.items[2].value == \"9223372036854775807\"' " + json + " > /dev/null").c_str()),
      0);
}

// Record times far apart (the largest and smallest 64-bit times) and going backwards: each
// delay either exact or said to be out of range, never a wrapped number; times before 1970
// and times going back are said.
TEST_F(DumpTool, TraceTimesFarApartOrGoingBackAreSaid) {
  const Outcome r = Tool("--trace " + kHostile + "/trace_extreme_times");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> heads;
  for (const std::string& line : Lines(r.out)) {
    if (line[0] == '#') heads.push_back(line);
  }
  ASSERT_EQ(heads.size(), 6u) << r.out;
  EXPECT_EQ(heads[0], "#0 2262-04-11T23:47:16.854775807Z sent type 42, 297 bytes");
  EXPECT_EQ(heads[1],
            "#1 1677-09-21T00:12:43.145224192Z received type 42, 297 bytes, a delay out of range "
            "after #0, time out of range (before 1970), time goes back 18446744073709.551 ms "
            "from #0");
  EXPECT_EQ(heads[3],
            "#3 1970-01-01T00:00:00.001000000Z received type 0 (error), 104 bytes, -1.000 ms "
            "after #2, time goes back 1.000 ms from #2");
  EXPECT_EQ(heads[5],
            "#5 1969-12-31T23:59:59.999999999Z received type 7 (reset), 0 bytes, -1 ns after #4, "
            "time out of range (before 1970), time goes back 1 ns from #4");

  if (std::system("jq --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  const std::string json = m_Dir + "/trace.json";
  ASSERT_EQ(Tool("--trace --json " + kHostile + "/trace_extreme_times", "/dev/null", json).status,
            0);
  const std::string filter =
      R"(.records | length == 6 and .[0].time == "9223372036854775807" and )"
      R"(.[1].time == "-9223372036854775808" and .[1].delayNs == null and .[1].timeOutOfRange and )"
      R"(.[1].timeGoesBackNs == "18446744073709551615" and .[3].delayNs == "-1000000" and )"
      R"(.[3].payload.kind == "error" and (.[3].payload.text | startswith("boom\n#9 ")) and )"
      R"(.[4].payload.kind == "raw" and .[4].payload.hex == "01020a22")";
  EXPECT_EQ(std::system(("jq -e '" + filter + "' " + json + " > /dev/null").c_str()), 0);
}

// Every input the tool has been given (the fuzz corpora, the captures, the hostile inputs),
// read in every mode that can take it with JSON output (a trace file as a trace, text also as
// hex text, anything else as an archive and as a stream): each JSON text that comes out is
// valid for a strict parser (UTF-8, no NaN or Infinity, no unpaired surrogate), each JSON line
// on its own, and a document comes out only for an input read whole.
TEST_F(DumpTool, JsonIsValidForEveryInput) {
  if (std::system("python3 -c 'import json' > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is not installed";
  }
  std::vector<std::string> inputs;
  for (const auto& dir : std::filesystem::directory_iterator(kCorpora)) {
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      inputs.push_back(f.path().string());
    }
  }
  for (const auto& f : std::filesystem::directory_iterator(kCaptures)) {
    inputs.push_back(f.path().string());
  }
  ASSERT_GT(inputs.size(), 100u);
  enum Reads { kTrace = 1, kText = 2, kBytes = 4 };
  const struct {
    const char* args;
    const char* kind;
    int reads;
  } modes[] = {
      {"--json", "json", kText | kBytes},        {"--json-lines", "lines", kText | kBytes},
      {"--nrbf --json", "json", kText | kBytes}, {"--nrbf --json-lines", "lines", kText | kBytes},
      {"--hex --json", "json", kText},           {"--hex --json-lines", "lines", kText},
      {"--trace --json", "json", kTrace},        {"--trace --json-lines", "lines", kTrace},
  };
  // One shell runs the tool on every input in every mode, and lists each run's exit status,
  // kind of output and output file for one strict parser afterwards.
  std::string script;
  size_t runs = 0;
  for (const std::string& input : inputs) {
    const std::string bytes = Slurp(input);
    const int reads = bytes.rfind("QVTRACE1", 0) == 0 ? kTrace
                      : std::all_of(bytes.begin(), bytes.end(),
                                    [](char c) { return c == '\n' || c == '\t' || c >= ' '; })
                          ? kText
                          : kBytes;
    for (const auto& m : modes) {
      if ((m.reads & reads) == 0) continue;
      const std::string out = m_Dir + "/" + std::to_string(runs++);
      script += std::string(QUORVEL_DUMP) + " " + m.args + " '" + input + "' > " + out +
                " 2> /dev/null; echo \"$? " + m.kind + " " + out + " " + input + "\"\n";
    }
  }
  Spit(m_Dir + "/runs.sh", script);
  ASSERT_EQ(std::system(("sh " + m_Dir + "/runs.sh > " + m_Dir + "/runs").c_str()), 0);
  Spit(m_Dir + "/check.py", R"(import json, sys
def refuse(constant):
    raise ValueError("not JSON: " + constant)
def strict(text):
    # Python takes an escaped unpaired surrogate, which is not Unicode text and which other
    # readers (jq) refuse; writing the value back as UTF-8 finds one.
    json.dumps(json.loads(text, parse_constant=refuse), ensure_ascii=False).encode("utf-8")
faults = []
for run in open(sys.argv[1]):
    status, kind, out, args = run.rstrip("\n").split(" ", 3)
    data = open(out, "rb").read()
    try:
        if status not in ("0", "1"):
            raise ValueError("exit status " + status)
        text = data.decode("utf-8")
        if kind == "json":
            if status != "0":
                if data:
                    raise ValueError("a document for an input not read whole")
                continue
            strict(text)
        else:
            if status == "0" and not data:
                raise ValueError("no output")
            if data and not text.endswith("\n"):
                raise ValueError("a line cut short")
            for line in text.split("\n")[:-1]:
                strict(line)
    except ValueError as e:
        faults.append(kind + " " + out + " from " + args + ": " + str(e))
print("\n".join(faults[:20]))
sys.exit(1 if faults else 0)
)");
  const std::string report = m_Dir + "/faults";
  const int status =
      std::system(("python3 " + m_Dir + "/check.py " + m_Dir + "/runs > " + report).c_str());
  EXPECT_EQ(status, 0) << Slurp(report);
  EXPECT_EQ(Lines(Slurp(m_Dir + "/runs")).size(), runs);
}

// A session's trace, written by the library's file writer and rendered: one block per frame,
// with the credentials withheld, the archives item by item (the object item as its graph), the
// error frame's text and the time from each request to its reply. Times differ from run to run
// and are masked before the comparison.
TEST_F(DumpTool, RendersATraceFileTheLibraryWrote) {
  using namespace QuorvelCSC;
  ArchiveX welcome;
  welcome.AddString(u"Authenticated");
  welcome.Update();
  ArchiveX request;
  request.AddString(u"hello");
  auto node = nrbf::MakeClass(u"Shop.Item", u"Shop");
  node->Add(u"Name", u"Tea");
  request.AddObject(node);
  request.Update();
  const quorvel_test::Bytes& info = quorvel_test::kVersion5Info;
  quorvel_test::TestServer server(quorvel_test::Script()
                                      .ReadFrame()
                                      .Reply(2, welcome.GetBytes())
                                      .ReadFrame()
                                      .Reply(5, info)
                                      .ReadFrame()
                                      .Reply(42, request.GetBytes())
                                      .ReadFrame()
                                      .ReplyError(u"no such thing"));
  const std::string trace = m_Dir + "/session.trace";
  {
    Client client(std::string_view("QuorvelCSC"));
    client.SetTrace(TraceFileWriter(trace));
    client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=External;PASSWORD=pw-7");
    client.Call(request, 42);
    EXPECT_THROW(client.Call(request, 43), ClientError);
  }
  const Outcome r = Tool("--trace " + trace);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string masked = std::regex_replace(
      std::regex_replace(r.out, std::regex("[0-9-]{10}T[0-9:]{8}\\.[0-9]{9}Z"), "TIME"),
      std::regex("[0-9]+\\.[0-9]{3} ms"), "N ms");
  EXPECT_EQ(masked, R"(#0 TIME sent type 2 (external authentication), 120 bytes, payload withheld
#1 TIME received type 2 (external authentication), 39 bytes, N ms after #0
  archive size 39, count 1, version 0
  0 @8 XString "Authenticated"
#2 TIME sent type 5 (information), 11 bytes
  archive size 11, count 1, version 0
  0 @8 XChar U+0005
#3 TIME received type 5 (information), 22 bytes, N ms after #2
  archive size 22, count 2, version 0
  0 @8 XChar U+0005
  1 @11 XString "SRV"
#4 TIME sent type 42, 98 bytes
  archive size 98, count 2, version 0
  0 @8 XString "hello"
  1 @23 XObject Shop.Item@Shop{Name="Tea"}
#5 TIME received type 42, 98 bytes, N ms after #4
  archive size 98, count 2, version 0
  0 @8 XString "hello"
  1 @23 XObject Shop.Item@Shop{Name="Tea"}
#6 TIME sent type 43, 98 bytes
  archive size 98, count 2, version 0
  0 @8 XString "hello"
  1 @23 XObject Shop.Item@Shop{Name="Tea"}
#7 TIME received type 0 (error), 28 bytes, N ms after #6
  error text "no such thing"
8 frames
)") << r.out;
  EXPECT_EQ(r.out.find("pw-7"), std::string::npos);

  // A file cut inside a record: every whole record before it, then the failure.
  std::string cut = Slurp(trace);
  cut.resize(cut.size() - 3);
  const Outcome c = Tool("--trace " + Input(cut));
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("#6 "), std::string::npos);
  EXPECT_EQ(c.out.find("#7 "), std::string::npos);
  EXPECT_NE(c.err.find("record #7"), std::string::npos) << c.err;
  EXPECT_EQ(Tool("--trace " + Input("not a trace")).status, 1);
  EXPECT_EQ(Tool("--trace --hex " + trace).status, 2);

  // As JSON: one document, or a line for the trace and one per record; the same records.
  if (std::system("jq --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  const auto jq = [&](const std::string& args, const std::string& filter) {
    const std::string out = m_Dir + "/json";
    EXPECT_EQ(Tool(args, "/dev/null", out).status, 0);
    return std::system(("jq -e -s '" + filter + "' " + out + " > /dev/null").c_str()) == 0;
  };
  const std::string records =
      R"(length == 8 and .[0].withheld and .[0].payload == null and .[1].replyTo == 0 and )"
      R"((.[1].delayNs | tonumber) >= 0 and (.[1].time | tonumber) > 0 and )"
      R"(.[1].direction == "received" and .[1].typeName == "external authentication" and )"
      R"(.[4].payload.items[1].value.class == "Shop.Item" and )"
      R"(.[7].payload == {"kind": "error", "text": "no such thing"} and )"
      R"(map(.index) == [range(8)])";
  EXPECT_TRUE(jq("--trace --json " + trace,
                 "length == 1 and .[0].kind == \"trace\" and (.[0].records | " + records + ")"));
  EXPECT_TRUE(jq("--trace --json-lines " + trace,
                 ".[0] == {\"kind\": \"trace\"} and (.[1:] | " + records + ")"));
  // Cut short: the records before the cut as lines, no document.
  const Outcome cutLines = Tool("--trace --json-lines " + Input(cut));
  EXPECT_EQ(cutLines.status, 1);
  EXPECT_EQ(Lines(cutLines.out).size(), 1u + 7u) << cutLines.out;
  const Outcome cutDocument = Tool("--trace --json " + Input(cut));
  EXPECT_EQ(cutDocument.status, 1);
  EXPECT_EQ(cutDocument.out, "");
}

}  // namespace
