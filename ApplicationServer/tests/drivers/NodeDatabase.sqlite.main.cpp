// NodeDatabase.sqlite.main.cpp - the SQLite program's own databases are SQLite files.
#include "NodeDatabase.h"

namespace kestrova::test {

std::unique_ptr<TTestDatabase> MakeTestDatabase() { return MakeSQLiteDatabase(); }

}  // namespace kestrova::test
