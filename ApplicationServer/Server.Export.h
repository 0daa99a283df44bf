// Server.Export.h - the export macro of kestrova.server.engine.
// The library is built with hidden visibility; what crosses its border carries KS_SERVER_API.
#pragma once

#define KS_SERVER_API __attribute__((visibility("default")))
