// GeneratorChild.cpp - a second process for the generators' tests: it draws values from a
// generator of a SQLite system database through a node's generator service and prints one a line.
// Arguments: the database file, the generator's name, the number of values.
#include <cstdio>
#include <exception>
#include <string>

#include "FakeStorage.h"
#include "FakeksServer.h"
#include "Server.Service.Generator.h"
#include "Server.Session.h"
#include "Server.Storage.DataStorage.h"

using namespace kestrova;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <database> <generator> <count>\n", argv[0]);
    return 2;
  }
  try {
    TRef<TDataStorage> data = MakeRef<TDataStorage>();
    data->SetDriver("kestrova.sqlite");
    data->SetName(argv[1]);
    data->SetPoolSize(2);
    data->LoadDrivers();
    TRef<TFakeStorage> system = MakeRef<TFakeStorage>("00000000000000000000000000000000", "SYSTEM");
    system->DataStorage = TRef<IDataStorage>(data.get());
    TRef<TFakeksServer> server = MakeRef<TFakeksServer>();
    server->SystemStorage = TRef<IStorage>(system.get());
    TRef<TServerRootSession> root = MakeRef<TServerRootSession>(server.get());
    TRef<TGeneratorService> generators = MakeRef<TGeneratorService>(server.get(), TRef<IServerSession>(root.get()));
    const int count = std::stoi(argv[3]);
    std::string out;
    for (int i = 0; i < count; ++i) out += std::to_string(VarToInt64(generators->GeneratorNextValue(argv[2]))) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    server->SystemStorage = nullptr;
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
