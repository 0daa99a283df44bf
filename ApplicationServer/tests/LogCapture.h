// LogCapture.h - the records the process log writes while a test runs: every level switched on
// and the program made a console program, whose records the log echoes to standard output, which
// the capture reads. Records come back as the log was given them (an error as "ERROR: ...\n" with
// "DESCRIPTION: ...\n"), without the time and thread in front.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Common.Log.h"

namespace kestrova::test {

class TLogCapture {
public:
  TLogCapture() : fLevel(FirstLevel()), fConsole(IsConsole()) {
    TLog::SetLogLevel({llError, llOperation, llInfo});
    SetIsConsole(true);
    ::testing::internal::CaptureStdout();
  }
  ~TLogCapture() { Stop(); }
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;

  //! The records written so far; the capture ends with the first call.
  const std::vector<std::string>& Records() {
    Stop();
    return fRecords;
  }
  //! True when a record equals text.
  bool Has(const std::string& text) {
    const std::vector<std::string>& records = Records();
    return std::find(records.begin(), records.end(), text) != records.end();
  }
  //! The number of records that begin with the text.
  int CountStartingWith(const std::string& text) {
    const std::vector<std::string>& records = Records();
    return static_cast<int>(std::count_if(records.begin(), records.end(),
                                          [&](const std::string& r) { return r.rfind(text, 0) == 0; }));
  }

private:
  // The level once the log has read its configuration, which it does on first use.
  static TLogLevels FirstLevel() {
    Log();
    return TLog::LogLevel();
  }
  void Stop() {
    if (fStopped) return;
    fStopped = true;
    const std::string out = ::testing::internal::GetCapturedStdout();
    TLog::SetLogLevel(fLevel);
    SetIsConsole(fConsole);
    // A record is "[time] [thread] text"; the log continues each line break of the text with a tab.
    size_t pos = 0;
    while (pos < out.size()) {
      size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(pos, end - pos);
      pos = end + 1;
      if (!line.empty() && line[0] == '\t' && !fRecords.empty()) {
        fRecords.back() += "\n" + line.substr(1);
        continue;
      }
      const size_t text = line.find("] [") == std::string::npos ? std::string::npos : line.find("] ", line.find("] [") + 3);
      fRecords.push_back(text == std::string::npos ? line : line.substr(text + 2));
    }
  }

  TLogLevels fLevel;
  bool fConsole;
  bool fStopped = false;
  std::vector<std::string> fRecords;
};

}  // namespace kestrova::test
