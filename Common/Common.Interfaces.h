// Common.Interfaces.h - the interfaces through which the libraries of the system call each other,
// all families together: sessions and their server operations, transactions, data classes,
// storages, grantees, generators, the query and schema object models with their read-only views,
// attributes, settings stores and server messages; beside them the statement records TSQL/TSQLs,
// the schema enumerations and the change-notification callback types.
//
// Each family has a header of its own, Common.Interfaces.<Family>.h; a header includes the
// families it uses, not this one. Their shared conventions are in Common.Interfaces.Base.h.
#pragma once

#include "Common.Interfaces.Attributes.h"
#include "Common.Interfaces.Base.h"
#include "Common.Interfaces.Data.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Generators.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Interfaces.Messages.h"
#include "Common.Interfaces.Query.h"
#include "Common.Interfaces.Schema.h"
#include "Common.Interfaces.Sessions.h"
#include "Common.Interfaces.Settings.h"
