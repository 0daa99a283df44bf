// Common.JS.h - script source generation (module Common.JS): the base-type prelude that every
// script context evaluates first, the script module of a data class (its record, list, descriptor
// and lookup-field classes), their TypeScript declarations, the array-like methods of list classes,
// the declarations of the static query members and the prelude that registers the sequence
// generators. Nothing here evaluates script: the functions return text for the client's runtime.
//
// Names, labels and sources of data classes and fields go into the text as escaped string
// literals; script names that become identifiers are checked to be identifiers, so the definition
// of a data class cannot put code of its own into every client. A class's own script, its layout
// code and a generator's code are code by design and are written as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Generators.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

//! A double-quoted script string literal whose value is text (quotes, backslashes, control
//! characters, the line separators and "</" escaped): how data goes into generated script text.
KS_COMMON_API std::string JSQuotedString(std::string_view text);
//! Whether name can name a class or a binding in generated script text: an ASCII identifier that
//! is no reserved word.
KS_COMMON_API bool JSIsBindingName(std::string_view name);

//! Receives a problem a generator reports before it goes on: kind (0 notice, 1 warning, 2 error),
//! message, data and stack depth. The generators pass kind 2, an unassigned value and depth 5.
using JSGenerate_ClassTypeDefines_ErrorCallback =
    std::function<void(int32_t kind, const std::string& message, const Variant& data, int32_t depth)>;

//! Replaces script by the base-type prelude; when withDeclarations is set, also replaces
//! declarations by its TypeScript declarations (otherwise declarations is left as it is).
KS_COMMON_API void JSGenerate_BaseTypes(std::string& script, std::string& declarations, bool withDeclarations);

//! The script module of a data class. asExport writes "export class" heads, else asVariable writes
//! "var X = class" heads; useModuleCache takes the dependencies from importFromCache instead of
//! import statements; reserved has no effect; withoutClassScript leaves the class's own script
//! out; listClassExtra goes inside the list class. Raises when the class, its base or its root has
//! no script name that can name a class; problems of single fields go to errorCallback.
KS_COMMON_API std::string JSGenerate_Class(const TRef<IDataClass>& dataClass, bool asExport, bool asVariable,
                                           bool useModuleCache, bool reserved, bool withoutClassScript,
                                           const std::string& listClassExtra,
                                           const JSGenerate_ClassTypeDefines_ErrorCallback& errorCallback);

//! The TypeScript declarations of a data class's four classes and of its module "class:<script
//! name>"; listClassExtra goes inside the list class.
KS_COMMON_API std::string JSGenerate_ClassTypeDefines(const TRef<IDataClass>& dataClass,
                                                      const std::string& listClassExtra,
                                                      const JSGenerate_ClassTypeDefines_ErrorCallback& errorCallback);

//! Script that adds the array-like methods to the prototype of the list class listClass; the
//! recursive methods descend through the members childList1 and childList2 of an element (none
//! when childList1 is empty); exclusions names the methods to leave out.
KS_COMMON_API std::string JSGenerate_ClassArrayManipulationMethods(const std::string& listClass,
                                                                   const std::string& childList1,
                                                                   const std::string& childList2,
                                                                   const std::vector<std::string>& exclusions);

//! The declarations of the list methods of the list class of recordClass, one text each, in order,
//! without the excluded ones.
KS_COMMON_API std::vector<std::string> JSGenerate_ClassArrayManipulationMethodsTypeDefines(
    const std::string& recordClass, const std::vector<std::string>& exclusions);

//! The declarations of the static query members of recordClass, each line ending with CR LF.
KS_COMMON_API std::string JSGenerate_ClassQuerySupport(const std::string& recordClass);

//! Script that defines every generator's class (its own code, or an empty class extending
//! Generator) and registers it under globalThis.generators. Raises for a generator whose name
//! cannot name a class.
KS_COMMON_API std::string JSGenerate_Generators(const TRef<IGenerators>& generators);

}  // namespace kestrova
