// Socket.MIMETable.h - the table of file extensions and their content types that HTTP answers
// take a file's MIME type from (TMIMETable), filled from the system's MIME type files. Shared by
// every connection thread: reads and changes take the table's lock.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Socket.Export.h"

namespace kestrova {

//! File extensions (lower case, with the leading ".") mapped to content types.
class KS_SOCKET_API TMIMETable {
public:
  //! The type of a name whose extension the table does not hold.
  static constexpr std::string_view kDefaultType = "application/octet-stream";
  //! The system's MIME type files, read in this order (a later file wins for an extension).
  static const std::vector<std::string>& SystemFiles();

  //! An empty table (the system's files are read only by LoadSystemFiles).
  TMIMETable();
  ~TMIMETable();
  TMIMETable(const TMIMETable&) = delete;
  TMIMETable& operator=(const TMIMETable&) = delete;

  //! Maps the extension (a "." is put in front when it lacks one; letter case ignored) to the type.
  void Add(std::string_view extension, std::string_view type);
  //! Reads one file of the mime.types form: per line a type and its extensions separated by
  //! blanks or tabs, "#" to the end of the line a comment. False when the file cannot be opened.
  bool LoadFromFile(const std::string& path);
  //! Reads the system's files that exist; with out set, writes "Loading MIME: <path>" before each.
  void LoadSystemFiles(std::ostream* out = nullptr);
  //! The type of a file name or path by its extension (letter case ignored), else kDefaultType.
  std::string GetFileMIMEType(std::string_view fileName) const;
  //! The type of an extension ("png" or ".png"), or empty when the table does not hold it.
  std::string GetExtensionType(std::string_view extension) const;
  //! The number of extensions held.
  size_t Count() const;
  //! Calls the action with each entry "<extension>=<type>", ordered by extension.
  void ForEach(const std::function<void(const std::string&)>& action) const;

private:
  mutable std::shared_mutex fLock;
  std::map<std::string, std::string> fTypes;
};

}  // namespace kestrova
