// Session.Export.h - the export macro of kestrova.client.socket.
// The library is built with hidden visibility; what crosses its border carries KS_CLIENT_SOCKET_API.
#pragma once

#define KS_CLIENT_SOCKET_API __attribute__((visibility("default")))
