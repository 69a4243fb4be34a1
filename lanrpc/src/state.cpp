// The library's one gateway connection and its transaction counter.  All of
// it starts from static initialisation: nothing is opened when the library
// is loaded and nothing is closed when it is unloaded.
#include "internal.h"

extern "C" {
LANRPC_API int32_t rpcSock = -1;
LANRPC_API int32_t coreSock = -1;
LANRPC_API int32_t abortSock = -1;
LANRPC_API int32_t configSock = -1;
}

namespace lanrpc {
ConnectionState conn;
uint32_t xidCounter = 0;
}  // namespace lanrpc

#if defined(_WIN32)
#include <windows.h>
// The entry routine keeps no state: every notification is simply accepted.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
