// Common.Classes.h - module Common.Classes: the object model, the script-visible base object and
// error records, owning pointers and containers with their lock-taking lists, persistent objects
// and collections, and the dependency sorts.
#pragma once

#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Classes.Objects.h"
#include "Common.Classes.Persistent.h"
#include "Common.Classes.TopologicalSort.h"
#include "Common.Rtl.ThreadList.h"
