// Common.Query.h - the query object model (module Common.Query): the form in which a script's
// query crosses from client to server, in three parts: the model (Common.Query.Model), its
// derivations from data classes (Common.Query.DataClasses) and its JSON text form
// (Common.Query.Text).
#pragma once

#include "Common.Query.DataClasses.h"
#include "Common.Query.Model.h"
#include "Common.Query.Text.h"
