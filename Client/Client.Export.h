// Client.Export.h - the export macro of kestrova.client.
// The library is built with hidden visibility; what crosses its border carries KS_CLIENT_API.
#pragma once

#define KS_CLIENT_API __attribute__((visibility("default")))
