// The tools' manual pages: they render without a warning, and they name every option that the
// tool's --help lists, so that neither falls behind the other.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Tool {
  const char* binary;
  const char* page;
};

const Tool kTools[] = {
    {QUORVEL_DUMP, QUORVEL_SOURCE_DIR "/tools/quorvel-dump/quorvel-dump.1"},
    {QUORVEL_REFSERVER, QUORVEL_SOURCE_DIR "/tools/refserver/quorvel-refserver.1"},
};

TEST(ManPages, RenderWithoutWarnings) {
  if (std::system("groff --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no groff";
  for (const Tool& t : kTools) {
    SCOPED_TRACE(t.page);
    const std::string err = ::testing::TempDir() + "/groff.err";
    const std::string cmd = std::string("groff -man -Tutf8 -ww -z ") + t.page + " 2> " + err;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(Slurp(err), "");
  }
}

TEST(ManPages, NameEveryOptionOfHelp) {
  for (const Tool& t : kTools) {
    SCOPED_TRACE(t.page);
    const std::string help = ::testing::TempDir() + "/help.txt";
    ASSERT_EQ(std::system((std::string(t.binary) + " --help > " + help).c_str()), 0);
    // Options as --help lists them: at the start of an indented line.
    std::set<std::string> options;
    const std::string text = Slurp(help);
    const std::regex listed("\n  (?:-h, )?(--[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), listed);
         it != std::sregex_iterator(); ++it) {
      options.insert((*it)[1]);
    }
    EXPECT_GE(options.size(), 5u) << text;
    const std::string page = Slurp(t.page);
    for (const std::string& option : options) {
      // roff writes each hyphen of an option as \-.
      std::string roff;
      for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(page.find(roff), std::string::npos) << option << " is missing from the page";
    }
  }
}

}  // namespace
