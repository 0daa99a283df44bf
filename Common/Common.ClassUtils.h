// Common.ClassUtils.h - functions over whole data classes: the normalized field list of a class
// (the inherited fields, its own fields with lookups expanded, then the version fields of
// document classes and the access fields of classes that monitor user access).
#pragma once

#include "Common.ClassFields.h"
#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Interfaces.DataClasses.h"

namespace kestrova {

//! A new normalized field list of dataClass, which the caller owns; a counted list (countReference
//! true) is let go of with TClassFields::ReleaseAndNil.
KS_COMMON_API TClassFields* CreateNormalizedFields(const TRef<IDataClass>& dataClass, bool countReference);

}  // namespace kestrova
