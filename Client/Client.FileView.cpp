// Client.FileView.cpp - viewer records, their libraries and the session's viewer list.
#include "Client.FileView.h"

#include <dlfcn.h>

#include "Client.Session.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

constexpr const char* kViewerClass = "SYS$VIEWER";

//! The session's viewer class, nil when its classes hold none (the list's assertion names it).
TRef<IDataClass> ViewerClass(TSessionBase* session) {
  // A session that is null or of another kind fails the cast and gives nil, the same answer as a
  // missing class. The list's constructor calls this while its base is still being built, so it
  // works from the session alone.
  auto* client = dynamic_cast<TSession*>(session);
  return client ? client->GetDataClasses()->GetByName(kViewerClass) : TRef<IDataClass>();
}

}  // namespace

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is spelled out because the literal holds a NUL: built from the pointer alone, the
  // set would end after the two separators, and a name with a NUL inside would pass here and be
  // cut short at c_str() in LoadViewer.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

namespace {

//! The path without the extension of its last component.
std::string WithoutExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, so "/app.d/viewers/pdf" stays whole while
  // "/app.d/viewers/pdf.dll" loses ".dll". Only the last extension goes: "pdf.x64.so" becomes
  // "pdf.x64".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

}  // namespace

std::string Printable(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (c == '\0') result += "\\0";
    else result += c;
  }
  return result;
}

namespace {

//! The type with its leading "." characters left out.
std::string WithoutLeadingDots(const std::string& type) {
  const size_t first = type.find_first_not_of('.');
  // Text of dots alone, or empty text, has no such position, and substr would throw on npos.
  return first == std::string::npos ? std::string() : type.substr(first);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TFileView

TFileView::TFileView(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records)
    : TDataRecord(session, dataClass, records) {}

TFileView::~TFileView() { UnloadViewer(); }

TRef<TRecord> TFileView::CreateRecord() { return MakeRef<TFileView>(GetSession(), GetDataClass(), Records()); }

std::string TFileView::GetFileType() { return V2Str(GetValueByName("TYP")); }

void TFileView::SetFileType(const std::string& fileType) { SetValueByName("TYP", Variant(fileType)); }

std::string TFileView::GetLibrary_() { return V2Str(GetValueByName("LIB")); }

void TFileView::SetLibrary_(const std::string& library) { SetValueByName("LIB", Variant(library)); }

int32_t TFileView::GetSizeLimitForAutoLoad() { return V2Int(GetValueByName("FILELIMIT"), 0); }

void TFileView::SetSizeLimitForAutoLoad(int32_t limit) { SetValueByName("FILELIMIT", Variant(limit)); }

std::string TFileView::ViewersDir() { return Environment().ApplicationDir() + "viewers/"; }

void TFileView::UnloadViewer() noexcept {
  fCreateViewer = nullptr;
  if (!fLibraryHandle) return;
  // This gives back one dlopen reference. Once the last one is gone the library's code may be
  // unmapped, so a viewer it made must not be used after that.
  dlclose(fLibraryHandle);
  fLibraryHandle = nullptr;
}

void TFileView::LoadViewer() {
  // This return comes before "LIB" is read, so a changed "LIB" has no effect while a library is
  // loaded.
  if (Loaded()) return;
  // A half-done earlier attempt leaves nothing behind.
  UnloadViewer();
  const std::string library = GetLibrary_();
  const std::string base = WithoutExtension(ViewersDir() + library);
  if (IsPlainFileName(library)) {
    // Full paths only: a name alone would send the loader through its search path.
    for (const char* extension : {".so", ".x64.so"}) {
      // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL
      // keeps one viewer's symbols from serving other libraries. A file that exists but cannot be
      // loaded also counts as a miss, and the next extension is tried.
      fLibraryHandle = dlopen((base + extension).c_str(), RTLD_NOW | RTLD_LOCAL);
      if (fLibraryHandle) break;
    }
  }
  if (!fLibraryHandle) {
    const std::string shown = Printable(base);
    throw EClientError(ClassName(), "LoadViewer", -1, esError, "Viewer library %s.so or %s.x64.so) does not exists!",
                       {Variant(shown), Variant(shown)});
  }
  // Clears an error left by an earlier attempt, such as a missing ".so" before ".x64.so" was
  // found, so that the text read below comes from dlsym.
  dlerror();
  void* entry = dlsym(fLibraryHandle, "CreateViewer");
  if (!entry) {
    const char* reason = dlerror();
    // The text is copied before UnloadViewer, because dlclose may overwrite the loader's message.
    const std::string text = reason ? reason : "no entry CreateViewer";
    UnloadViewer();
    throw EOSError("Viewer library " + Printable(base) + " cannot be used: " + text);
  }
  fCreateViewer = reinterpret_cast<TCreateViewerEntry>(entry);
}

TRef<IInterface> TFileView::CreateViewer(uint64_t parent) {
  IInterface* slot = nullptr;
  LoadViewer();
  if (!IsValid()) return {};
  // The local keeps the UTF-16 text alive during the call; the pointer given to the library ends
  // with this function.
  const std::u16string fileType = Utf8ToUtf16(GetFileType());
  fCreateViewer(&slot, fileType.c_str(), parent);
  // Takes over the reference the library wrote, without counting a second one.
  return TRef<IInterface>::Adopt(slot);
}

// ---------------------------------------------------------------------------------------------
// TFileViewers

TFileViewers::TFileViewers(TSessionBase* session) : TDataRecords(session, ViewerClass(session), false) {
  GetOptions()->SetForceAllFieldsUpdate(true);
}

TFileViewers::~TFileViewers() = default;

TRef<TRecords> TFileViewers::CreateRecords() { return MakeRef<TFileViewers>(GetSession()); }

TRef<TRecord> TFileViewers::CreateRecord() { return MakeRef<TFileView>(GetSession(), GetDataClass(), this); }

TFileView* TFileViewers::GetByFileType(const std::string& fileType) const {
  // An exact type anywhere in the list beats an earlier "*": with viewers "*" and "pdf", ".PDF" is
  // reduced to "PDF" and finds the second.
  const std::string wanted = WithoutLeadingDots(fileType);
  // A viewer without a type is no viewer of the empty type.
  for (int32_t i = 0; !wanted.empty() && i < Count(); ++i) {
    TFileView* viewer = GetViewer(i);
    if (viewer && SameText(WithoutLeadingDots(viewer->GetFileType()), wanted)) return viewer;
  }
  // This tests the text as given, not the stripped one: "." skips the first pass but can still get
  // the "*" viewer.
  if (fileType.empty()) return nullptr;
  for (int32_t i = 0; i < Count(); ++i) {
    TFileView* viewer = GetViewer(i);
    if (viewer && viewer->GetFileType() == "*") return viewer;
  }
  return nullptr;
}

}  // namespace kestrova
