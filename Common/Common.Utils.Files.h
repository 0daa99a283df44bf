// Common.Utils.Files.h - files, paths and streams of the toolbox: whole-file text with a retry on
// busy files, path joining, removal of directory trees, "file:" URIs, zlib compression streams and
// the shortcuts that serialize objects and variants to streams and texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Common.Export.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class TStream;
class TMemoryStream;

//! A file that cannot be opened for reading; the message names the path and the system's reason.
KS_DECLARE_RTL_ERROR(EInOutError, Exception)

//! The text encodings of ReadAllTextEx: Detect takes it from a byte-order mark (UTF-8 without one).
enum class TTextEncoding { Detect, UTF8, UTF16LE, UTF16BE };

//! One directory entry, as ForceRemDirectories shows it to its callback.
struct TFileDirEntry {
  std::string Name;
  uint32_t Attr = 0;  //!< the st_mode bits
  int64_t Size = 0;
  TDateTime Time = 0;  //!< last modification, local time
};

//! The path with a trailing "/" (added when missing; an empty path gives "/").
KS_COMMON_API std::string WithDelimiter(std::string path);

//! One entry of a directory as lstat tells of it (a link is not followed).
struct TDirectoryEntry {
  std::string Name;        //!< the entry's name, without its directory
  bool Known = false;      //!< false when lstat failed: only the name is known
  uint32_t Mode = 0;       //!< the st_mode bits
  int64_t Size = 0;        //!< the size in bytes
  int64_t ModifiedSec = 0;   //!< last modification, seconds since 1970 (UTC)
  int64_t ModifiedNsec = 0;  //!< and its nanoseconds
  //! A directory (not a link to one).
  bool IsDirectory() const { return Known && (Mode & 0170000) == 0040000; }
  //! A regular file.
  bool IsRegular() const { return Known && (Mode & 0170000) == 0100000; }
  //! A symbolic link.
  bool IsLink() const { return Known && (Mode & 0170000) == 0120000; }
};

//! The one directory walker: calls visit for every entry of dir but "." and ".." until it returns
//! false; false when dir cannot be opened. The directory is closed however the walk ends, also
//! when visit raises.
KS_COMMON_API bool ForEachDirectoryEntry(const std::string& dir,
                                         const std::function<bool(const TDirectoryEntry& entry)>& visit);

//! Asked before each file is deleted with the directory (with a trailing "/") and the entry;
//! false keeps the file.
using TRemoveCallback = std::function<bool(const std::string& dir, const TFileDirEntry& entry)>;

//! Whole-file text.
class KS_COMMON_API TFileHelper {
public:
  //! How many times an open or create is tried when retry is on (10 ms apart).
  static constexpr int kRetryAttempts = 30;
  //! The whole file decoded to UTF-8 (a byte-order mark of the encoding is skipped); raises
  //! EInOutError naming the path when the file cannot be opened.
  static std::string ReadAllTextEx(const std::string& path, TTextEncoding encoding = TTextEncoding::Detect,
                                   bool shareFlag = false);
  //! Creates or truncates the file and writes the text as UTF-8 without a byte-order mark.
  static void WriteAllTextEx(const std::string& path, std::string_view text, bool retry = true, bool shareFlag = false);
  //! Appends the text as UTF-8 to the file, creating it when it is missing.
  static void AppendAllTextEx(const std::string& path, std::string_view text, bool retry = true,
                              bool shareFlag = false);
};

//! Paths ("/" is both the directory and the alternative separator on Linux).
class KS_COMMON_API TPathHelper {
public:
  //! Joins two parts with the first part's separator; a rooted second part is returned as it is;
  //! raises EArgumentException "Invalid characters in path" for a NUL character.
  static std::string SmartCombine(std::string_view first, std::string_view second);
  //! The path unchanged.
  static std::string ToLongPath(std::string_view path) { return std::string(path); }
  //! Removes a directory tree; false when anything stayed. Symbolic links are removed, never followed.
  static bool ForceRemDirectories(const std::string& dir, const TRemoveCallback& callback = nullptr);
  //! Empties a directory tree and keeps dir itself; false when anything stayed.
  static bool ForceClearDirectories(const std::string& dir, const TRemoveCallback& callback = nullptr);
  //! The size of the first entry matching the path (the name part may hold * and ?), 0 when none.
  static int64_t GetFileSize(const std::string& path);
  //! The local file name of a "file:" URI; any other text unchanged.
  static std::string SmartUrlToFilePath(const std::string& text);
  //! The "file:" URI of a path, with the characters a URI does not allow percent-encoded.
  static std::string FileNameToUriWideStr(std::string_view path);
};

//! Confines a relative path from outside input (an archive entry, a label, a request path) to its
//! root: refuses empty, rooted, "." and ".." segments, and a result that resolves (links
//! followed) outside root. True and the joined path in result, else false.
KS_COMMON_API bool TryConfinePath(const std::string& root, const std::string& relative, std::string& result);
//! As TryConfinePath; raises EArgumentException naming the path when it would leave its root.
KS_COMMON_API std::string ConfinePath(const std::string& root, const std::string& relative);
//! True when the path is the folder or lies below it, compared by whole components of both made
//! absolute and canonical (links followed, "." and ".." resolved): "/srv/apps-x" is not below
//! "/srv/apps"; false for an empty folder.
KS_COMMON_API bool PathIsWithin(const std::string& folder, const std::string& path);

// ---- streams --------------------------------------------------------------------------------

//! The whole source (from position 0) compressed with zlib at level 1 into dest, which is left
//! at its end; a missing or empty source writes nothing.
KS_COMMON_API void CompressStream(TStream* source, TStream& dest);
//! The same into a new memory stream, positioned at its end.
KS_COMMON_API std::unique_ptr<TMemoryStream> CompressStream(TStream* source);
//! Decompresses a zlib stream from source's position into dest, which is then rewound; raises
//! EZDecompressionError for a corrupt or truncated stream.
//! It produces at most maxSize bytes: data that expands further raises EZDecompressionError.
KS_COMMON_API void DecompressStream(TStream* source, TStream& dest, int64_t maxSize = int64_t(1) << 30);
//! The same into a new memory stream, positioned at 0.
KS_COMMON_API std::unique_ptr<TMemoryStream> DecompressStream(TStream* source, int64_t maxSize = int64_t(1) << 30);
//! The whole stream from position 0.
KS_COMMON_API std::string StreamToBytes(TStream& stream);

// ---- more files and paths -----------------------------------------------------------------------

//! The file name of a "file:" URI; any other text unchanged (TPathHelper::SmartUrlToFilePath).
KS_COMMON_API std::string UriWideStrToFileName(const std::string& text);
//! True when both directory trees hold the same files (compared by their paths below each tree,
//! without regard to case) with the same bytes; raises EInOutError for a directory that does not
//! exist.
KS_COMMON_API bool CompareDirectories(const std::string& a, const std::string& b);
//! Makes the file writable for its owner, deletes it and tells whether it is gone.
KS_COMMON_API bool ForceDeleteFile(const std::string& path);
//! Makes sure dir is a directory that only this user can enter: creates it with mode 0700 (and
//! its missing parents), or takes the one there when it is no symbolic link and the user owns
//! it, tightening a looser mode to 0700. False when it cannot be had so: a link or another
//! owner's directory is never taken, nor a directory that cannot be created or closed to others.
KS_COMMON_API bool EnsurePrivateDir(const std::string& dir);

// ---- what stands under a name -------------------------------------------------------------------
// Each caller asks the question its use needs: a link is followed where the file behind it is
// used, and not followed where the name itself is.

//! True when path names a regular file, a symbolic link followed: a file to be opened and read.
KS_COMMON_API bool RegularFileExists(const std::string& path);
//! True when path names a directory, a symbolic link followed.
KS_COMMON_API bool DirectoryExists(const std::string& path);
//! True when path names anything but a directory, a symbolic link not followed (a dangling link
//! counts): a file name that a list may still hold.
KS_COMMON_API bool FileOrLinkExists(const std::string& path);
//! True when anything stands under the name, a symbolic link not followed (a dangling link
//! counts): a name that is taken, whatever stands under it.
KS_COMMON_API bool EntryExists(const std::string& path);

}  // namespace kestrova
