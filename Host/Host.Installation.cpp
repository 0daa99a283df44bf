// Host.Installation.cpp
#include "Host.Installation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Common.Environment.h"
#include "Common.FileTransfer.h"
#include "Common.Interfaces.Attributes.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Files.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Text.h"
#include "Server.Interfaces.h"
#include "Server.Server.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Prepares a node with what it needs to run scripts: a key section in the secrets file, and the
// container, runner and example applications in the system storage. EnsureFileSecrets works on the
// text of the secrets file and appends only when no part of the section is there.
// InstallRunnerApplications looks records up by fixed IDs and has StoreApplication read each
// missing module from the runner-app folder and add it as a document. Both can be repeated without
// replacing what they find, and both report the failures they handle to the log.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares whole trimmed lines, so an indented [File] is found while [Files] or a header with text
// behind it is not.
bool HasSection(const std::string& text, const std::string& section) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string trimmed(Trim(line));
    if (SameText(trimmed, "[" + section + "]")) return true;
  }
  return false;
}

// A null result counts as no record, the same as an empty one.
bool RecordExists(IServerSession& session, const TRef<IDataClass>& apps, const std::string& id) {
  TRef<IData> row = session.RecordRead(session.AcquireTransaction(), apps, false, id);
  return row && row->GetRecordsCount() > 0;
}

//! Whether an application of that name (letter case ignored, as runs find one) is stored.
bool ApplicationNamed(TKSServer& server, IServerSession& session, const std::string& name) {
  TRef<IStorage> system = server.GetSystemStorage();
  // Without a system storage no name can be looked up, and the answer is the same as for a name
  // that is not taken.
  if (!system) return false;
  TConditionValue::Flags insensitive;
  insensitive.Include(TConditionValue::Flag::CaseInsensitive);
  TRef<IData> row = IDataArrayHelper::First(session.AcquireTransaction()
                                                ->Query({system}, "SYS$APP", "", true)
                                                ->Where("SYS$APP.NAME", coEqual, Variant(name), insensitive)
                                                ->Select(std::vector<std::string>{"ID"}));
  return row && row->GetRecordsCount() > 0;
}

void StoreApplication(IServerSession& session, const TRef<IDataClass>& apps, const std::string& id,
                      const std::string& name, const std::string& label, const std::string& folder,
                      const std::string& type = {}) {
  // The folder must end with a slash: runner-app/ and System.Runner give
  // runner-app/System.Runner/index.mjs.
  const std::string path = folder + name + "/index.mjs";
  const std::string source = ReadWhole(path);
  // ReadWhole gives an empty text for a file it cannot open, so this one test covers both cases
  // and no application is stored without code.
  if (source.empty()) throw EInOutError("The module " + path + " is missing or empty");
  TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
  TFileTransferItem* item =
      transfer->AddFile(NewGuid(), "index.mjs", GetHashString(source), "", NowUTC(), 0, "",
                        static_cast<uint32_t>(source.size()), 1, "insert", "", TDocumentFileFlags(), "", "");
  // The hash and the size above describe the plain source, while the data itself travels as
  // Base64: 3 bytes of source count as 3 there but take 4 characters here.
  item->fData = Base64Encode(source, 0);
  TRef<TParameters> attributes = MakeRef<TParameters>();
  attributes->Add("NAME", Variant(name));
  attributes->Add("LABEL", Variant(label));
  // An empty type leaves TYP out of the attributes altogether instead of storing an empty value.
  if (!type.empty()) attributes->Add("TYP", Variant(type));
  session.DocumentAdd(session.AcquireTransaction(), apps, id, TRef<IParameters>(attributes.get()),
                      TRef<IFileTransfer>(transfer.get()), true, nullptr);
}

}  // namespace

// Tells three cases apart: both values set, where nothing is done; one of them set or a section
// already in the file, which is only reported; and neither, where a new section is appended.
void EnsureFileSecrets() {
  const bool hasKey = !DeploymentSecret("File", "Key", "").empty();
  const bool hasIV = !DeploymentSecret("File", "IV", "").empty();
  if (hasKey && hasIV) return;
  const std::string path = SecretsFileName();
  const std::string text = ReadWhole(path);
  // A half-filled section is left to the operator: a second [File] header or a newly made value
  // beside an existing one would mix two sets of secrets.
  if (hasKey || hasIV || HasSection(text, "File")) {
    Log()->LogError("kestrova.server: section [File] of " + path + " lacks Key or IV",
                    "Module and class files cannot be encrypted until both are set.");
    return;
  }
  std::error_code ec;
  // The error code is not looked at, because a folder that could not be made shows up as a failed
  // open just below.
  fs::create_directories(fs::path(path).parent_path(), ec);
  // O_APPEND keeps the other sections, mode 0600 applies only when the file is created here, and
  // O_NOFOLLOW makes the open fail when the path itself is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Log()->LogError("kestrova.server: the [File] key cannot be added to " + path, std::strerror(errno));
    return;
  }
  // A last line without a line break would swallow the header: after a=1 the section begins with a
  // break, after an empty file or a closed line it does not. The IV is the first 16 characters of
  // a second GUID.
  const std::string section = std::string(text.empty() || text.back() == '\n' ? "" : "\n") + "[File]\nKey=" +
                              NewGuid() + "\nIV=" + NewGuid().substr(0, 16) + "\n";
  // A short write counts as a failure too, since it would leave the section incomplete.
  const bool written = ::write(fd, section.data(), section.size()) == static_cast<ssize_t>(section.size());
  ::close(fd);
  if (!written) {
    Log()->LogError("kestrova.server: the [File] key could not be written to " + path, "");
    return;
  }
  // Comes after the complete write and the close, so that the reload finds the whole section.
  ReloadDeploymentSecrets();
  Log()->Log("kestrova.server: added a [File] key of random values to " + path);
}

// Stores the container first and then, on a node without the runner, the runner and the example.
// Exceptions derived from std::exception end in the log, so the caller goes on without these
// applications.
void InstallRunnerApplications(TKSServer& server) {
  try {
    TRef<IServerSession> session = server.GetSession();
    TRef<IServerDataClasses> classes = server.GetDataClasses();
    // A missing class list and a missing SYS$APP class both leave this null, and the function then
    // returns without a log entry.
    TRef<IDataClass> apps = classes ? classes->GetByName("SYS$APP") : TRef<IDataClass>();
    if (!session || !apps) return;
    const std::string folder = Environment().ApplicationDir() + "runner-app/";
    // Every script context's start imports the container application: a node without one would
    // have each of them report the missing module.
    try {
      // The name is checked besides the ID, so a container application stored under another ID is
      // kept and gets no namesake.
      if (!RecordExists(*session, apps, kContainerAppID) && !ApplicationNamed(server, *session, kContainerAppName)) {
        StoreApplication(*session, apps, kContainerAppID, kContainerAppName, "Container", folder, "C");
        Log()->Log(std::string("kestrova.server: stored the container application ") + kContainerAppName);
      }
    } catch (const std::exception& e) {
      // Caught separately, so that a container that cannot be stored does not keep the runner from
      // being installed.
      Log()->LogError(std::string("kestrova.server: the container application ") + kContainerAppName +
                          " could not be stored",
                      e.what());
    }
    // The runner's record marks a node that has been set up before, and the example below is not
    // looked at again there.
    if (RecordExists(*session, apps, kRunnerAppID)) return;
    StoreApplication(*session, apps, kRunnerAppID, "System.Runner", "Runner of kestrova.command", folder);
    // An example that was deleted stays deleted: only a node without the runner gets one.
    if (!RecordExists(*session, apps, kExampleAppID))
      StoreApplication(*session, apps, kExampleAppID, "Examples.Hello", "Hello", folder);
    Log()->Log("kestrova.server: stored the runner application of kestrova.command and Examples.Hello");
  } catch (const std::exception& e) {
    Log()->LogError("kestrova.server: the runner application of kestrova.command could not be stored", e.what());
  }
}

}  // namespace kestrova
