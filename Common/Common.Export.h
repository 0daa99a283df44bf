// Common.Export.h - the export macro of kestrova.common.
// The library is built with hidden visibility; what crosses its border carries KS_COMMON_API.
#pragma once

#define KS_COMMON_API __attribute__((visibility("default")))
