// Rtl.Stream.Sync.test.cpp - ReplaceFileContent syncs the new file before its rename and the folder
// after it, and a failed sync of the file leaves the old content. fsync and rename of this program
// record each call and fail on demand, then go on to the C library's.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "TestTempDir.h"

namespace {

enum class TCall { SyncFile, SyncDir, Rename };

struct TSeen {
  TCall Call;
  std::string Path;     // the file or folder synced, the new name of a rename
  std::string Content;  // a synced file's bytes at the time of its sync
};

std::vector<TSeen>* gSeen = nullptr;  // recording while set
TCall gFailing = TCall::Rename;       // the call that fails with EIO while gFail is set
bool gFail = false;

std::string PathOf(int fd) {
  char link[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  static const auto real = Next<int (*)(int)>("fsync");
  if (gSeen) {
    struct stat st {};
    ::fstat(fd, &st);
    const TCall call = S_ISDIR(st.st_mode) ? TCall::SyncDir : TCall::SyncFile;
    const std::string path = PathOf(fd);
    gSeen->push_back({call, path, call == TCall::SyncFile ? kestrova::test::ReadFile(path) : std::string()});
    if (gFail && gFailing == call) {
      errno = EIO;
      return -1;
    }
  }
  return real(fd);
}

extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  static const auto real = Next<int (*)(const char*, const char*)>("rename");
  if (gSeen) gSeen->push_back({TCall::Rename, to, {}});
  return real(from, to);
}

namespace kestrova {
namespace {

namespace fs = std::filesystem;

TEST(ReplaceFileContentSync, SyncsTheFileBeforeItsRenameAndTheFolderAfterIt) {
  test::TTempDir dir("sync");
  const std::string root = fs::canonical(dir.Path()).string();
  const std::string target = root + "/settings.ini";
  struct TCase {
    const char* name;
    bool fail;
    TCall failing;
    bool raises;
    const char* content;  // of the target afterwards
    std::vector<TCall> calls;
  };
  const TCase cases[] = {
      {"all syncs pass", false, TCall::SyncFile, false, "new", {TCall::SyncFile, TCall::Rename, TCall::SyncDir}},
      {"the file's sync fails", true, TCall::SyncFile, true, "old", {TCall::SyncFile}},
      {"the folder's sync fails", true, TCall::SyncDir, true, "new", {TCall::SyncFile, TCall::Rename, TCall::SyncDir}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(target, std::ios::trunc) << "old"; }
    std::vector<TSeen> seen;
    gSeen = &seen;
    gFail = c.fail;
    gFailing = c.failing;
    bool raised = false;
    try {
      ReplaceFileContent(target, "new");
    } catch (const EWriteError& e) {
      raised = true;
      EXPECT_NE(e.Message().find(target), std::string::npos) << e.Message();
    }
    gSeen = nullptr;
    gFail = false;

    EXPECT_EQ(raised, c.raises);
    EXPECT_EQ(test::ReadFile(target), c.content);
    std::vector<TCall> calls;
    for (const TSeen& s : seen) calls.push_back(s.Call);
    EXPECT_EQ(calls, c.calls);
    // The file synced is the new one, whole, and not yet under the target's name.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].Content, "new");
    EXPECT_NE(seen[0].Path, target);
    EXPECT_EQ(seen[0].Path.rfind(target + ".~", 0), 0u) << seen[0].Path;
    if (seen.size() == 3) {
      EXPECT_EQ(seen[1].Path, target);
      EXPECT_EQ(seen[2].Path, root);
    }
    int entries = 0;
    for (const auto& e : fs::directory_iterator(root)) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1) << "a temporary file was left beside the target";
  }
}

}  // namespace
}  // namespace kestrova
