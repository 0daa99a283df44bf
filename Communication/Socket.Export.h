// Socket.Export.h - the export macro of kestrova.communication.socket.
// The library is built with hidden visibility; what crosses its border carries KS_SOCKET_API.
#pragma once

#define KS_SOCKET_API __attribute__((visibility("default")))
