// Client.Security.h - module Client.Security: the error the client's rights checks raise,
// EAccessDenied, which is the common library's (Common.Exception), so that a caller catches one
// class whether the client or the node refused. The record security itself (the per-record
// access-control lists evaluated on the client) joins this module later; the node checks every
// request again whatever the client decided.
#pragma once

#include "Common.Exception.h"
