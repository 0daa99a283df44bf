// Socket.Server.cpp - module Socket.Server: TSocketServer itself (its settings, start, stop and
// restart, its records), the hooks' destructors and the MIME table. The connections it serves run
// in the module's other files; internal/Socket.Server.Internal.h maps them.
#include "Socket.Server.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "Common.Log.h"
#include "Common.Utils.Process.h"
#include "Socket.Server.Internal.h"

namespace kestrova {

TSocketServerStream::~TSocketServerStream() = default;
ISocketServerHTTPHandler::~ISocketServerHTTPHandler() = default;
TSocketServerHTTPLimits ISocketServerHTTPHandler::GetHTTPLimits() const { return {}; }
EHTTPServeOnWorker::~EHTTPServeOnWorker() = default;

// ---------------------------------------------------------------------------------------------
// The MIME table

TMIMETable::TMIMETable() = default;

// Each line holds a type and then its extensions, and entries are added to what the table already
// has. For example, "Text/HTML html .HTM # web" stores ".html" and ".htm", both as "text/html". A
// type with no extensions after it adds nothing.
void TMIMETable::LoadText(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    for (char& c : line)
      if (c == '\t' || c == '\r') c = ' ';
    // Cut before the line is split into words, so a line that is only a remark yields no type and
    // is skipped below.
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type, extension;
    if (!(words >> type)) continue;
    type = LowerAscii(type);
    while (words >> extension) {
      extension = LowerAscii(extension);
      if (extension[0] != '.') extension.insert(0, ".");
      // A later entry replaces an earlier one for the same extension, so the order in which texts
      // are loaded decides.
      fEntries[extension] = type;
    }
  }
}

void TMIMETable::LoadSystemFiles() {
  // The last file that knows an extension wins. A file that cannot be opened is skipped, though
  // its path has been printed by then.
  for (const char* path : {"/etc/mime.types", "/etc/htdig/mime.types", "/usr/share/webmin/mime.types"}) {
    std::cout << "Loading MIME: " << path << std::endl;
    std::ifstream file(path, std::ios::binary);
    if (!file) continue;
    std::stringstream text;
    text << file.rdbuf();
    LoadText(text.str());
  }
}

// Normalises the extension as LoadText does, so "HTML" and ".html" both look up ".html". An
// unknown extension gives an empty string.
std::string TMIMETable::GetFileMIMEType(const std::string& extension) const {
  std::string key = LowerAscii(extension);
  if (key.empty() || key[0] != '.') key.insert(0, ".");
  auto it = fEntries.find(key);
  return it == fEntries.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------------------------------------
// The server

TSocketServer::TSocketServer(TSocketServerConnectionClass connectionClass)
    : fImpl(std::make_unique<TSocketServerImpl>(*this)),
      fConnections(std::make_unique<TSocketServerConnections>(this, connectionClass)),
      fConnectionClass(std::move(connectionClass)) {
  fMIMETable.LoadSystemFiles();
  // The lambda runs only when FindCmdLineSwitch finds nothing; it accepts "/mime-trace" in any
  // letter case.
  if (IsConsole() && (FindCmdLineSwitch("mime-trace") || [] {
        for (int i = 1; i <= ParamCount(); ++i) {
          if (LowerAscii(ParamStr(i)) == "/mime-trace") return true;
        }
        return false;
      }()))
    for (const auto& [extension, type] : fMIMETable.Entries()) std::cout << "MIME: " << extension << "=" << type << std::endl;
}

TSocketServer::~TSocketServer() {
  try {
    // An exception that left a destructor would end the process, so errors of the stop are dropped
    // here.
    Stop();
  } catch (...) {
  }
}

TDocServerStatus TSocketServer::GetStatus() const noexcept { return fImpl->Status.load(); }

void TSocketServer::SetPort(uint16_t value) {
  // Only dssRunning refuses the change. A port set during a pause waits for the next start,
  // because Resume listens on PausedPorts and not on fPort.
  if (GetStatus() == dssRunning) throw Exception("It is not possible to change server's serving port while it is active!");
  fPort = value;
}

namespace {
// Shared by the four certificate setters. Their values are read by InternalStart, so a change has
// no effect before the next start.
void CheckNotRunning(const TSocketServer& server) {
  if (server.GetStatus() == dssRunning)
    throw Exception("It is not possible to change server's serving certificate while it is active!");
}
}  // namespace

void TSocketServer::SetCert(const std::string& value) {
  CheckNotRunning(*this);
  fCert = value;
}
void TSocketServer::SetCertKey(const std::string& value) {
  CheckNotRunning(*this);
  fCertKey = value;
}
void TSocketServer::SetCertPassword(const std::string& value) {
  CheckNotRunning(*this);
  fCertPassword = value;
}
void TSocketServer::SetRootCert(const std::string& value) {
  CheckNotRunning(*this);
  fRootCert = value;
}

std::string TSocketServer::GetServingCertificate() const {
  std::lock_guard<std::mutex> guard(fImpl->ListenersLock);
  return fImpl->ServingCertificate;
}

// Replaces the whole list. Items are split at semicolons, empty ones are dropped and spaces are
// kept: "A: 1;;B: 2" gives "A: 1" and "B: 2".
void TSocketServer::SetWebResponseHeaders(const std::string& text) {
  fWebResponseHeaders.clear();
  size_t start = 0;
  // start may equal the size after a trailing semicolon; substr then gives an empty item and the
  // loop ends.
  while (start <= text.size()) {
    const size_t end = text.find(';', start);
    const std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty()) fWebResponseHeaders.push_back(item);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

int64_t TSocketServer::GetIdleConnectionTimeout() const noexcept { return fConnections->GetIdleConnectionTimeout(); }
void TSocketServer::SetIdleConnectionTimeout(int64_t minutes) noexcept { fConnections->SetIdleConnectionTimeout(minutes); }
void TSocketServer::SetSettings(const TSocketServerSettings& settings) { fSettings = settings; }
ISocketServerHTTPHandler* TSocketServer::GetHTTPHandler() const noexcept { return fImpl->HTTPHandler.load(); }
// Only the pointer is stored, so the caller keeps the handler alive for as long as the server may
// use it.
void TSocketServer::SetHTTPHandler(ISocketServerHTTPHandler* handler) noexcept { fImpl->HTTPHandler.store(handler); }

uint16_t TSocketServer::GetBoundPort() const {
  std::lock_guard<std::mutex> guard(fImpl->ListenersLock);
  return fImpl->BoundPorts.empty() ? 0 : fImpl->BoundPorts.front();
}

std::vector<uint16_t> TSocketServer::GetBoundPorts() const {
  std::lock_guard<std::mutex> guard(fImpl->ListenersLock);
  return fImpl->BoundPorts;
}

std::vector<std::string> TSocketServer::GetIPAddresses() const { return LocalIPAddresses(); }

int32_t TSocketServer::GetOpenConnectionCount() const { return fImpl->Open.load(); }

std::string TSocketServer::GetAllOtherGranteeSessionLogins(TSocketServerConnection* record) {
  std::string result;
  fConnections->Lock(false);
  try {
    for (TSocketServerConnection* other : *fConnections) {
      if (!other || other == record) continue;
      const std::string computer = other->GetComputer();
      if (result.find(computer) != std::string::npos) continue;
      if (!result.empty()) result += ", ";
      result += computer;
    }
  } catch (...) {
    // The lock is released by hand, so an exception from building the text must pass through here
    // or the list would stay locked.
    fConnections->Unlock(false);
    throw;
  }
  fConnections->Unlock(false);
  return result;
}

void TSocketServer::OnHandleException(TSocketServerContext*, const std::string& source, const std::exception& error) {
  std::string className = "Exception";
  if (auto* own = dynamic_cast<const Exception*>(&error)) className = own->ClassName();
  Log()->LogError(error.what(), "source of exception is " + source + "; exception class: " + className);
}

void TSocketServer::OnHandleException(TSocketServerContext*, const EServerError& error) {
  Log()->LogError(error.Message(), error.Description());
}

void TSocketServer::InternalStart() {
  TSocketServerImpl& impl = *fImpl;
  impl.Settings = fSettings;
  // Comes before any thread is started: when the certificate is unusable this throws with no loops
  // or workers to undo.
  InitSSL(fCertKey, fCert, fRootCert);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int ioThreads = fSettings.IOThreads > 0 ? fSettings.IOThreads : static_cast<int>(std::min(cores, 16u));
  // hardware_concurrency may report 0, hence the floor of one core. With 32 cores the defaults are
  // 16 loops and 64 workers; with one core, 1 loop and 4 workers.
  const int workers = fSettings.WorkerThreads > 0 ? fSettings.WorkerThreads : static_cast<int>(std::max(4u, cores * 2));
  for (int i = 0; i < ioThreads; ++i) {
    impl.IO.push_back(std::make_unique<asio::io_context>(1));
    // Without the guard, run() would return as soon as a loop had nothing pending, and its thread
    // would end.
    impl.Work.push_back(asio::make_work_guard(*impl.IO.back()));
  }
  impl.Workers = std::make_unique<TWorkerPool>(workers);
  // A second pass, because the threads index impl.IO: adding to the vector while they run could
  // move its elements under them.
  for (int i = 0; i < ioThreads; ++i)
    impl.IOThreads.emplace_back([&impl, i] {
      SetThreadName("Listener");
      impl.IO[static_cast<size_t>(i)]->run();
    });
  try {
    const bool tls = impl.TLS != nullptr;
    impl.Listen(fPort, tls);
    if (fHttpPort != 0 && fHttpPort != fPort) impl.Listen(fHttpPort, false);
    // Needs a TLS context and a port not already taken above. With fPort 443, fHttpPort 80 and
    // fHTTPSPort 443, only 443 and 80 are opened.
    if (fHTTPSPort != 0 && fHTTPSPort != fPort && fHTTPSPort != fHttpPort && tls) impl.Listen(fHTTPSPort, true);
  } catch (...) {
    // The threads already run here, and destroying a joinable std::thread ends the process, so
    // they are taken down before the error goes on.
    InternalStop();
    throw;
  }
  Log()->Log(fHttpPort != 0 ? "Web/Socket Server Started" : "Socket Server Started");
}

void TSocketServer::InternalStop() {
  TSocketServerImpl& impl = *fImpl;
  fConnections->Lock(false);
  for (TSocketServerConnection* record : *fConnections) {
    if (!record) continue;
    record->SetNotValid();
    record->SyncUnLock();
  }
  fConnections->Unlock(false);
  if (!impl.IO.empty()) impl.CloseListeners();
  std::vector<std::shared_ptr<TServerChannel>> open;
  {
    std::lock_guard<std::mutex> guard(impl.ChannelsLock);
    // Strong references are collected under the lock and Disconnect is called after it is
    // released, so a channel may take ChannelsLock while it closes.
    for (auto& [raw, weak] : impl.Channels)
      if (auto channel = weak.lock()) open.push_back(channel);
  }
  for (auto& channel : open) channel->Disconnect(true);
  // Dropped before the wait, so that this list does not itself keep channels alive while Open is
  // expected to reach zero.
  open.clear();
  while (impl.Open.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (impl.Workers) {
    // Workers finish the jobs still queued before they leave, so they are joined while the loops
    // still run and can serve what those jobs post.
    impl.Workers->Join();
    impl.Workers.reset();
  }
  impl.Work.clear();
  // stop() makes run() return even with handlers still pending; releasing the guards alone would
  // wait for them.
  for (auto& loop : impl.IO) loop->stop();
  for (std::thread& thread : impl.IOThreads) thread.join();
  impl.IOThreads.clear();
  impl.RestTimer.reset();
  impl.RestWatched.store(false);
  // Destroying a loop destroys the handlers it still holds, so its thread must have been joined by
  // now.
  impl.IO.clear();
  impl.TLS.reset();
}

void TSocketServer::Start() {
  // A paused server is stopped fully first. The status becomes dssRunning only after InternalStart
  // returns, so a failed start leaves it dssStopped.
  if (GetStatus() != dssStopped) Stop();
  InternalStart();
  fImpl->Status.store(dssRunning);
}

// Only the listeners close; the loops, the workers and the open connections carry on.
void TSocketServer::Pause() {
  if (GetStatus() != dssRunning) return;
  fImpl->CloseListeners();
  fImpl->Status.store(dssPaused);
}

void TSocketServer::Resume() {
  if (GetStatus() != dssPaused) return;
  std::vector<std::pair<uint16_t, bool>> ports;
  {
    std::lock_guard<std::mutex> guard(fImpl->ListenersLock);
    // Copied so that Listen is called without ListenersLock held.
    ports = fImpl->PausedPorts;
  }
  for (const auto& [port, tls] : ports) fImpl->Listen(port, tls);
  fImpl->Status.store(dssRunning);
}

void TSocketServer::Stop() {
  if (GetStatus() == dssStopped) return;
  fImpl->Status.store(dssStopping);
  InternalStop();
  fImpl->Status.store(dssStopped);
}

void TSocketServer::Restart() {
  Log()->Log("Restarting Socket/Web Server");
  // The same ports, also when the system chose the main one.
  const uint16_t port = fPort;
  // Read before InternalStop closes the listeners. If fPort is 0 and the system chose 50123, the
  // restart asks for 50123; fPort goes back to 0 afterwards, on failure too.
  if (fPort == 0) fPort = GetBoundPort();
  fImpl->Status.store(dssStopping);
  InternalStop();
  try {
    InternalStart();
  } catch (...) {
    fPort = port;
    fImpl->Status.store(dssStopped);
    throw;
  }
  fPort = port;
  fImpl->Status.store(dssRunning);
  Log()->Log("Restarted Socket/Web Server");
}

}  // namespace kestrova
