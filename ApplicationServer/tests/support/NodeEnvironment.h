// NodeEnvironment.h - a private installation for the server's unit tests: the environment's root
// and program path in a fresh folder (configuration in "<root>/etc/kestrova/", the program in
// "<folder>/bin/"), restored afterwards; and a reader of what the process's log gained.
#pragma once

#include <string>

namespace kestrova {

//! Points the process's environment at a fresh private folder while it lives; the default log
//! keeps writing where it did before (it is opened first, so it never follows the folder).
class TNodeEnvironment {
public:
  TNodeEnvironment();
  ~TNodeEnvironment();
  TNodeEnvironment(const TNodeEnvironment&) = delete;
  TNodeEnvironment& operator=(const TNodeEnvironment&) = delete;

  //! The folder, without a trailing "/".
  const std::string& Folder() const noexcept { return fFolder; }
  //! "<folder>/root/etc/kestrova/".
  std::string ConfigDir() const;
  //! "<folder>/bin/", the program's folder (with its "drivers/").
  std::string ProgramDir() const;
  //! Writes a file of that name and text into the folder (made when missing); its path.
  std::string WriteFile(const std::string& dir, const std::string& name, const std::string& text) const;
  //! Puts the definition files of the two bootstrap classes ("$data.def", "$class.def"; a small
  //! pair of this folder's, until the installation brings its own) beside the program.
  void InstallDefinitionFiles() const;

private:
  std::string fFolder;
};

//! The text the process's default log gains from construction on (saved first).
class TLogTail {
public:
  TLogTail();
  //! What was written since.
  std::string Text() const;

private:
  std::string fFile;
  long long fStart = 0;
};

}  // namespace kestrova
