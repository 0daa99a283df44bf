// SystemViews.h - the statements of a views file of the system database, for the tests and the
// benchmarks that make a system database from nothing: the engine's own reading of the file.
#pragma once

#include "Server.Service.Storage.h"

namespace kestrova::test {

using ::kestrova::ViewStatements;

}  // namespace kestrova::test
