// v8.h - module v8 of kestrova.client: the JavaScript engine binding over the runtime library
// (engine, context, values, handles, evaluation and calls, script errors and the template
// classes it registers).
#pragma once

#include "v8.ClassTemplate.h"
#include "v8.Context.h"
#include "v8.Engine.h"
#include "v8.Errors.h"
#include "v8.Eval.h"
#include "v8.FunctionTemplate.h"
#include "v8.Handles.h"
#include "v8.Values.h"
