// Socket.MIMETable.cpp - the MIME table and the reader of mime.types files.
#include "Socket.MIMETable.h"

#include <fstream>
#include <mutex>
#include <ostream>

#include "Common.Rtl.StringList.h"

namespace kestrova {

namespace {

// Maps file extensions to content types for lookups from several threads. LoadSystemFiles passes
// each system file to LoadFromFile, whose entries join those of Add in one map; GetFileMIMEType
// cuts the extension from a name and asks GetExtensionType. Keys go through NormalExtension when
// stored and when looked up, so "PNG", "png" and ".png" meet in one entry. Writers hold fLock
// alone, readers share it.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(AsciiLower(c));
  return out;
}

std::string NormalExtension(std::string_view extension) {
  std::string ext = Lower(extension);
  if (!ext.empty() && ext.front() != '.') ext.insert(ext.begin(), '.');
  return ext;
}

// The extension of the last path element, with its ".", or empty.
std::string_view ExtensionOf(std::string_view fileName) {
  const size_t slash = fileName.find_last_of('/');
  // The directories are cut off first, so that a dot in them is not taken for an extension:
  // "/srv/v1.2/readme" gives nothing, "/srv/a.tar.gz" gives ".gz".
  const std::string_view name = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot);
}

}  // namespace

const std::vector<std::string>& TMIMETable::SystemFiles() {
  static const std::vector<std::string> files{"/etc/mime.types", "/etc/htdig/mime.types",
                                              "/usr/share/webmin/mime.types"};
  return files;
}

TMIMETable::TMIMETable() = default;
TMIMETable::~TMIMETable() = default;

void TMIMETable::Add(std::string_view extension, std::string_view type) {
  std::string ext = NormalExtension(extension);
  // A bare "." has one character and is not stored. An empty type is refused because
  // GetExtensionType answers empty for "not held".
  if (ext.size() < 2 || type.empty()) return;
  std::unique_lock guard(fLock);
  fTypes[std::move(ext)] = std::string(type);
}

bool TMIMETable::LoadFromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  // Gathered without the lock, so that readers wait for the merge at the end and not for the disk.
  std::map<std::string, std::string> read;
  std::string line;
  while (std::getline(in, line)) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
      const size_t start = line.find_first_not_of(" \t\r", at);
      if (start == std::string::npos) break;
      const size_t end = line.find_first_of(" \t\r", start);
      words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
      at = end == std::string::npos ? line.size() : end;
    }
    if (words.size() < 2) continue;
    const std::string type = Lower(words[0]);
    for (size_t i = 1; i < words.size(); ++i) {
      std::string ext = NormalExtension(words[i]);
      if (ext.size() >= 2) read[std::move(ext)] = type;
    }
  }
  std::unique_lock guard(fLock);
  for (auto& [ext, type] : read) fTypes[ext] = std::move(type);
  return true;
}

void TMIMETable::LoadSystemFiles(std::ostream* out) {
  for (const std::string& path : SystemFiles()) {
    if (out) *out << "Loading MIME: " << path << std::endl;
    // A file that cannot be opened adds nothing, and the next one is still tried.
    LoadFromFile(path);
  }
}

std::string TMIMETable::GetExtensionType(std::string_view extension) const {
  const std::string ext = NormalExtension(extension);
  std::shared_lock guard(fLock);
  auto it = fTypes.find(ext);
  return it == fTypes.end() ? std::string() : it->second;
}

std::string TMIMETable::GetFileMIMEType(std::string_view fileName) const {
  const std::string_view ext = ExtensionOf(fileName);
  std::string type = ext.empty() ? std::string() : GetExtensionType(ext);
  return type.empty() ? std::string(kDefaultType) : type;
}

size_t TMIMETable::Count() const {
  std::shared_lock guard(fLock);
  return fTypes.size();
}

void TMIMETable::ForEach(const std::function<void(const std::string&)>& action) const {
  // Copied under the lock and handed out after its release, so the action may call the table's own
  // methods, Add included, without a deadlock.
  std::vector<std::string> entries;
  {
    std::shared_lock guard(fLock);
    for (const auto& [ext, type] : fTypes) entries.push_back(ext + "=" + type);
  }
  for (const std::string& entry : entries) action(entry);
}

}  // namespace kestrova
