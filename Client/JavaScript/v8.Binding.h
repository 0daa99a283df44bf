// v8.Binding.h - module v8 of kestrova.client: the JavaScript engine binding over the runtime library
// (engine, context, values, handles, evaluation and calls, script errors, the class and function
// templates that expose native code to scripts, asynchronous members and the debugger bridge).
#pragma once

#include "v8.Async.h"
#include "v8.ClassTemplate.h"
#include "v8.ClassTemplate.Methods.h"
#include "v8.ClassTemplate.Properties.h"
#include "v8.ClassTemplate.Typed.h"
#include "v8.Context.h"
#include "v8.Debugger.h"
#include "v8.Engine.h"
#include "v8.Errors.h"
#include "v8.Eval.h"
#include "v8.FunctionTemplate.h"
#include "v8.FunctionTemplate.Typed.h"
#include "v8.Handles.h"
#include "v8.Values.h"
