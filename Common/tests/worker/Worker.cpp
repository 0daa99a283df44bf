// A worker for the channel tests: started as "-apprunner <id> [options]", serves a few commands.
//   echo       result = args, meta = "meta:" + args' length in bytes
//   repeat     args "<count>:<text>": result = text repeated count times
//   fail       error = "failed: " + args
//   throw      raises an error with the text "thrown: " + args
//   sleepecho  sleeps 300 ms, then answers as echo
//   hang       sleeps a minute, then answers as echo
//   die        ends the process at once, without an answer
//   dieonce    args "<marker>|...": dies when the marker file is missing (and creates it),
//              else result = "survived:" + the length of args
//   pid        result = the process id
//   count      appends a line to the file named by args; result = the file's number of lines
//   info       result = the options after the id, then the number of environment variables
// Options: --root <dir> (the environment's root and temporary folder, operation lines logged),
// --exit-at-start (ends before opening the channel), --send-error (reports an error
// and ends, as the runner does when it cannot log in).
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "Common.Environment.h"
#include "Common.Log.h"
#include "Common.ProcessCommunication.h"

extern char** environ;

using namespace kestrova;

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "-apprunner") != 0) return 2;
  std::string options;
  bool sendError = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      TEnvironmentOptions o;
      o.Root = argv[++i];
      o.TempDir = o.Root + "/tmp";
      ResetEnvironment(o);
      Log();  // reads the log settings once; the level set next stays
      TLog::SetLogLevel({llError, llOperation});
      continue;
    }
    if (std::strcmp(argv[i], "--exit-at-start") == 0) return 0;
    if (std::strcmp(argv[i], "--send-error") == 0) sendError = true;
    options += std::string(options.empty() ? "" : " ") + argv[i];
  }
  TProcessCommunicatorListener listener(argv[2]);
  if (sendError) {
    listener.SendError("login failed");
    return 1;
  }
  listener.OnCommand([&](const std::string& command, const std::string& args, std::string* result, std::string* meta,
                         std::string* error) {
    auto answer = [&](const std::string& text) {
      if (result != nullptr) *result = text;
    };
    if (command == "echo" || command == "sleepecho" || command == "hang") {
      if (command == "sleepecho") std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (command == "hang") std::this_thread::sleep_for(std::chrono::seconds(60));
      answer(args);
      if (meta != nullptr) *meta = "meta:" + std::to_string(args.size());
    } else if (command == "repeat") {
      size_t colon = args.find(':');
      size_t count = std::stoul(args.substr(0, colon));
      std::string text = args.substr(colon + 1), out;
      for (size_t i = 0; i < count; ++i) out += text;
      answer(out);
    } else if (command == "fail") {
      if (error != nullptr) *error = "failed: " + args;
    } else if (command == "throw") {
      throw std::runtime_error("thrown: " + args);
    } else if (command == "die") {
      _exit(3);
    } else if (command == "dieonce") {
      std::string marker = args.substr(0, args.find('|'));
      int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
      if (fd >= 0) {
        ::close(fd);
        _exit(3);
      }
      answer("survived:" + std::to_string(args.size()));
    } else if (command == "count") {
      std::FILE* f = std::fopen(args.c_str(), "a+");
      std::fputs("run\n", f);
      std::rewind(f);
      int lines = 0;
      for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
      std::fclose(f);
      answer(std::to_string(lines));
    } else if (command == "pid") {
      answer(std::to_string(::getpid()));
    } else if (command == "info") {
      int env = 0;
      for (char** e = environ; *e != nullptr; ++e) ++env;
      answer(options + "|" + std::to_string(env));
    } else if (error != nullptr) {
      *error = "unknown command " + command;
    }
  });
  return 0;
}
