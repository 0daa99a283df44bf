// Client.FirstProgram.Node.test.cpp - the section "A first program" of Client/README.md as a new
// user would follow it, against a real node (kestrova.server in a private root, on the embedded
// SQLite or, with --driver=postgres, on a throwaway PostgreSQL cluster): its build lines compile
// and link its program out of the source tree and the build, its run lines make the client root
// with its key and run the program, which must end well; the node then holds what the program
// says it made. The program and the lines are read from the README itself, so that the two cannot
// drift.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ClientNode.h"
#include "Common.Utils.Variants.h"

#ifndef KS_SOURCE_DIR
#error "KS_SOURCE_DIR names the source tree"
#endif

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

//! One fenced block of the section: its language ("sh", "cpp") and its text.
struct TBlock {
  std::string Language;
  std::string Text;
};

//! The fenced blocks of the README's section of that heading, in order.
std::vector<TBlock> SectionBlocks(const std::string& file, const std::string& heading) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const size_t start = readme.find("\n" + heading + "\n");
  if (start == std::string::npos) throw std::runtime_error(file + " has no section " + heading);
  const size_t end = readme.find("\n## ", start + heading.size() + 1);
  const std::string section = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::vector<TBlock> blocks;
  const std::regex fence("```([a-z]+)\n([\\s\\S]*?)```");
  for (std::sregex_iterator it(section.begin(), section.end(), fence), done; it != done; ++it)
    blocks.push_back({(*it)[1].str(), (*it)[2].str()});
  return blocks;
}

//! The script with each line "NAME=..." of the names given replaced by NAME='value'.
std::string WithValues(std::string script, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::regex line("(^|\n)" + name + "=[^\n]*");
    if (!std::regex_search(script, line)) throw std::runtime_error("the lines set no " + name);
    script = std::regex_replace(script, line, "$1" + name + "='" + value + "'");
  }
  return script;
}

//! Runs the script with bash in the folder, stopping at its first failing command; its exit
//! code, with everything it wrote in output.
int RunScript(const std::string& folder, const std::string& script, std::string& output) {
  const std::string file = folder + "/script.sh", log = folder + "/script.log";
  std::ofstream(file) << "set -e\n" << script;
  const int status = std::system(("cd '" + folder + "' && bash '" + file + "' > '" + log + "' 2>&1").c_str());
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  output = text.str();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

using FirstProgramNode = ClientNodeTest;

TEST_F(FirstProgramNode, TheReadmesFirstProgramBuildsRunsAndDoesWhatItSays) {
  const std::vector<TBlock> blocks =
      SectionBlocks(std::string(KS_SOURCE_DIR) + "/Client/README.md", "## A first program");
  ASSERT_EQ(blocks.size(), 3u) << "the section has a build block, the program and a run block";
  ASSERT_EQ(blocks[0].Language, "sh");
  ASSERT_EQ(blocks[1].Language, "cpp");
  ASSERT_EQ(blocks[2].Language, "sh");
  const std::string work = fRoot.Path() + "/work";
  fs::create_directories(work);
  std::ofstream(work + "/first.cpp") << blocks[1].Text;

  // The build's own flags go with the program (a sanitized build's libraries need them).
  ::setenv("CXXFLAGS", KS_FIRST_PROGRAM_CXXFLAGS, 1);
  std::string output;
  ASSERT_EQ(RunScript(work, WithValues(blocks[0].Text, {{"KS", KS_SOURCE_DIR}, {"B", KS_BUILD_DIR}}), output), 0)
      << output;
  ASSERT_TRUE(fs::exists(work + "/first"));
  ASSERT_TRUE(fs::exists(work + "/$class.def"));

  const std::string passwordFile = Node().DataFolder() + "root.password";
  ASSERT_EQ(RunScript(work,
                      WithValues(blocks[2].Text,
                                 {{"NODE", Address()}, {"CERT", Node().CertificateFile()}, {"ROOTPW", passwordFile}}),
                      output),
            0)
      << output;
  EXPECT_NE(output.find("thick books: 1\n"), std::string::npos) << output;
  EXPECT_NE(output.find("the reader sees 2 books\n"), std::string::npos) << output;
  EXPECT_NE(output.find("refused: You do not have "), std::string::npos) << output;
  // The client root holds the key, private to its user.
  EXPECT_EQ(fs::status(work + "/client/etc/kestrova/secrets.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The node holds the class, its two books and the edit.
  TRef<TDataRecords> books = Records(LogIn(), "BOOKS");
  ASSERT_EQ(books->Count(), 2);
  std::vector<std::string> seen;
  for (int32_t i = 0; i < books->Count(); ++i)
    seen.push_back(V2Str(books->Get<TDataRecord>(i)->GetValueByName("TITLE")) + " " +
                   V2Str(books->Get<TDataRecord>(i)->GetValueByName("PAGES")));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"Emma 480", "Persuasion 249"}));
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_first_program"); }
