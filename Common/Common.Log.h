// Common.Log.h - the program's text log files: one TLog per name, records queued under a short
// lock and appended in batches, roll-over above a size limit keeping the five newest old files,
// and the process-wide levels read from "<program>.log.cfg" in the log directory.
//
// The configuration is read (and written with its defaults when missing) by the first Log() call
// or TLog construction; a configuration that cannot be read or created makes that call raise,
// so a program that logs at start does not start. Secrets never belong in a record: callers log
// "****" in place of passwords and tokens.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

//! The kinds of record.
enum TLogLevel : uint8_t { llError = 0, llOperation = 1, llInfo = 2 };

//! A set of log levels.
class KS_COMMON_API TLogLevels {
public:
  constexpr TLogLevels() = default;
  constexpr TLogLevels(std::initializer_list<TLogLevel> levels) {
    for (TLogLevel l : levels) fBits = static_cast<uint8_t>(fBits | (1u << l));
  }
  //! True when the level is in the set.
  constexpr bool Contains(TLogLevel level) const { return (fBits >> level) & 1u; }
  //! The set as bits (bit n for level n).
  constexpr uint8_t Bits() const { return fBits; }
  static constexpr TLogLevels FromBits(uint8_t bits) {
    TLogLevels s;
    s.fBits = static_cast<uint8_t>(bits & 7u);
    return s;
  }
  constexpr bool operator==(const TLogLevels& other) const = default;

private:
  uint8_t fBits = 0;
};

//! Parses a set text such as "[llError, llInfo]" (names without regard to case, blanks ignored,
//! brackets optional); raises EConvertError "Invalid property element: <name>" for an unknown name.
KS_COMMON_API TLogLevels StrToLogLevels(const std::string& text);
//! The set's text with the level names ("[llError,llInfo]").
KS_COMMON_API std::string LogLevelsToStr(TLogLevels levels);

//! A log: records written at once or in batches.
class KS_COMMON_API ILog : public virtual IInterface {
public:
  //! Queues a record whatever the level set.
  virtual void Log(const std::string& text) = 0;
  //! With llError: queues "ERROR: " + error (and "DESCRIPTION: " + description) and writes at once.
  virtual void LogError(const std::string& error, const std::string& description) = 0;
  //! With llOperation: queues the text.
  virtual void LogOperation(const std::string& text) = 0;
  //! With llOperation: the format text as it is when there are no arguments, else formatted.
  virtual void LogOperation(const std::string& format, const TVariantArray& args) = 0;
  //! With llInfo: queues the text.
  virtual void LogInfo(const std::string& text) = 0;
  //! With llInfo: the format text formatted with the arguments (also with none).
  virtual void LogInfo(const std::string& format, const TVariantArray& args) = 0;
  //! Writes every queued record to the file.
  virtual void Save() = 0;

protected:
  ~ILog() = default;
};

//! One log file: "<LogDir><program>[@name].log".
class KS_COMMON_API TLog : public TInterfacedObject, public ILog {
public:
  //! A log of the given name (empty: the default log). Nothing is opened or created on disk.
  explicit TLog(const std::string& name);
  //! Writes what waits and leaves the registry of named logs.
  ~TLog() override;

  void Log(const std::string& text) override;
  void LogError(const std::string& error, const std::string& description) override;
  void LogOperation(const std::string& text) override;
  void LogOperation(const std::string& format, const TVariantArray& args) override;
  void LogInfo(const std::string& text) override;
  void LogInfo(const std::string& format, const TVariantArray& args) override;
  void Save() override;

  //! A registered log leaves the registry before its last reference goes, so that a lookup by
  //! name never hands out a log that is being destroyed.
  int32_t _Release() override;

  //! The roll-over limit in bytes (5242880).
  int32_t FileSize() const { return fFileSize.load(); }
  void SetFileSize(int32_t size) { fFileSize.store(size); }
  //! The log's name; empty for the default log.
  const std::string& SessionName() const { return fSessionName; }
  //! The log file's path.
  const std::string& FileName() const { return fFileName; }
  //! The time-stamp pattern of the records ("dd/mm/yyyy hh:nn:ss.zzz").
  std::string TimeFormat() const;
  void SetTimeFormat(const std::string& format);

  // ---- process-wide settings -----------------------------------------------------------------
  //! The kinds of record every log writes ([llError] by default).
  static TLogLevels LogLevel();
  static void SetLogLevel(TLogLevels levels);
  //! Read from the configuration and kept (10 by default).
  static int32_t LogHistoryLevel();
  static void SetLogHistoryLevel(int32_t level);
  //! Records are written in batches (false by default).
  static bool LogBuffered();
  static void SetLogBuffered(bool buffered);
  //! Reads "<LogDir><program>.log.cfg" now (creating it with the defaults when missing); raises
  //! when the level text names an unknown level or the missing file cannot be created.
  static void LoadConfiguration();
  //! The configuration file's path.
  static std::string ConfigFileName();

protected:
  //! Milliseconds of a monotonic clock (wrapping at 32 bits); tests replace it.
  virtual uint32_t TickCount() const;

private:
  friend KS_COMMON_API TRef<ILog> Log(const std::string& name);
  std::string FormatRecord(const std::string& text) const;
  void Queue(const std::string& text);
  void AutoSave();
  void RollOver();
  void CleanOldFiles() const;

  std::vector<std::string> fList;
  mutable std::mutex fSync;
  std::mutex fSaveSync;
  std::atomic<int32_t> fFileSize{5242880};
  int64_t fTextSize = 0;
  std::atomic<int32_t> fLogCounter{0};
  std::string fSessionName;
  std::string fFileName;
  std::string fTimeFormat;
  std::atomic<uint32_t> fLastLogAt{0};
  std::atomic<bool> fRegistered{false};
  std::string fOldFilePrefix;  // "<program>[@name](" of the rolled-over files
};

//! The default log of the process, created on first use.
KS_COMMON_API TRef<ILog> Log();
//! The log registered under exactly this name, created and registered on first use.
KS_COMMON_API TRef<ILog> Log(const std::string& name);

//! True when the program is a console program: every record is echoed to standard output.
KS_COMMON_API bool IsConsole();
//! Marks the program as a console program (or not); console programs call it at start.
KS_COMMON_API void SetIsConsole(bool console);

}  // namespace kestrova
