// Common.Utils.h - the system's toolbox (module Common.Utils): each topic has its own header.
#pragma once

#include "Common.Utils.Crypto.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Process.h"
#include "Common.Utils.Rect.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
