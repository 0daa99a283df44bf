// ScriptRunner.cpp - starting node and tsc for the script generation tests.
#include "ScriptRunner.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

// Starts a child program, gathers what it prints through one pipe and waits for its end.
// TScriptFolder first copies the fixtures into its folder, Write adds texts to it, and Node and
// Tsc put their arguments behind the program's and pass them to RunProgram, which makes that
// folder the child's working directory so that relative file names are found.
extern char** environ;

namespace kestrova::test {

TRunResult RunProgram(const std::vector<std::string>& argv, const std::string& folder) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these actions out in the order they are added: both outputs must be joined
  // to the write end before that end is closed.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  TRunResult result;
  if (spawned != 0) {
    ::close(pipeFds[0]);
    result.Output = "cannot start " + argv[0];
    return result;
  }
  char buffer[4096];
  // read gives 0 only when no write end is open any more, hence the close above. The pipe is
  // drained before waitpid because a child with more output than the pipe holds would block, and
  // the wait would never end.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) break;
    result.Output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  return result;
}

TScriptFolder::TScriptFolder() : fDir("scripts") {
  for (const auto& entry : std::filesystem::directory_iterator(KS_SCRIPT_FIXTURES))
    std::filesystem::copy_file(entry.path(), std::filesystem::path(fDir.Path()) / entry.path().filename());
}

std::string TScriptFolder::Write(const std::string& name, const std::string& text) const {
  const std::string path = fDir.Path() + "/" + name;
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // program is started on it.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TRunResult TScriptFolder::Node(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{KS_NODE};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, fDir.Path());
}

TRunResult TScriptFolder::Tsc(const std::vector<std::string>& files) const {
  // tsc is a script of node: started through node, it needs no executable bit or shebang lookup.
  std::vector<std::string> argv{KS_NODE, KS_TSC, "--noEmit", "--strict", "--target", "ES2022", "--lib", "ES2022",
                                "--module", "ES2022"};
  argv.insert(argv.end(), files.begin(), files.end());
  return RunProgram(argv, fDir.Path());
}

}  // namespace kestrova::test
