// The socket layer: Windows Sockets semantics on every platform.
//
// Sockets are held in 32-bit integers, -1 meaning none.  Errors are Windows
// Sockets error numbers, read with lastError() right after a failed call,
// whatever the platform reports underneath.
#pragma once

#include <cstdint>
#include <vector>

namespace lanrpc::net {

// Windows Sockets error numbers used by the library.
enum : int {
    kWouldBlock = 10035,
    kInProgress = 10036,
    kNotSocket = 10038,
    kInvalid = 10022,
    kAddrNotAvail = 10049,
    kNetUnreach = 10051,
    kConnAborted = 10053,
    kConnReset = 10054,
    kNotConnected = 10057,
    kShutdown = 10058,
    kTimedOut = 10060,
    kRefused = 10061,
    kHostUnreach = 10065,
    kNotInitialised = 10093,
    kHostNotFound = 11001,
};

enum class Shutdown { Receive = 0, Send = 1, Both = 2 };

// Start count: startup() adds one use, cleanup() ends one.  cleanup() without
// a matching startup() fails with -1.  While the count is 0, creating a
// socket fails with kNotInitialised.
int startup();  // 0 on success
int cleanup();  // 0, or -1 when not started

int lastError();
void setLastError(int err);

int32_t tcpSocket();  // IPv4 TCP socket, -1 on failure
int32_t udpSocket();  // IPv4 UDP socket, -1 on failure
int closeSocket(int32_t s);
int setNonBlocking(int32_t s, bool on);  // FIONBIO
int setLinger(int32_t s, bool on, int seconds);
int setBroadcast(int32_t s, bool on);
int shutdownSocket(int32_t s, Shutdown how);

// Starts a connect to an IPv4 address and port, both in host order as given
// (address in network order, port in host order).  Address 0 is refused with
// kAddrNotAvail, as Windows does.
int connectStart(int32_t s, uint32_t addressNetOrder, uint16_t port);

// Waits at most `seconds` for a started connect.  Returns what select would:
// the number of sets the socket stands in, with `writable` and `failed`
// (exception set).  A connect that failed is reported in the exception set
// alone, with its error left in lastError(); a time-out returns 0 and leaves
// kTimedOut.
int waitConnect(int32_t s, int seconds, bool &writable, bool &failed);

// Blocking or non-blocking send and receive, as the socket's mode says.
// Return the byte count, 0 when the peer closed, -1 on error.  Sends never
// raise SIGPIPE.
int sendBytes(int32_t s, const void *data, int length);
int recvBytes(int32_t s, void *data, int length);

// Waits at most `milliseconds` until a receive on the socket would not
// block: data, the peer's end or an error is waiting.  1 when so, 0 when the
// time ran out (kTimedOut), -1 on error.
int waitReadable(int32_t s, int milliseconds);

// UDP: send to an address; non-blocking receive that also gives the sender.
// A datagram longer than `length` gives its first `length` bytes; the rest
// of it is dropped.
int sendTo(int32_t s, const void *data, int length, uint32_t addressNetOrder, uint16_t port);
int recvFrom(int32_t s, void *data, int length, uint32_t &fromNetOrder, uint16_t &fromPort);

// Listener for incoming TCP connections on all addresses, port 0 = any free
// port.  localPort() reads back the bound port (host order).
int32_t listenTcp(uint16_t port, int backlog);
int localPort(int32_t s);
// Waits at most `milliseconds` for a connection; -1 with kTimedOut when none.
// A signal, or a connection whose peer reset before it was accepted, does
// not end the wait.  The listener is left non-blocking; the accepted socket
// blocks.
int32_t acceptWait(int32_t listener, int milliseconds, uint32_t &peerNetOrder);
// The IPv4 address of a connected socket's peer (network order), 0 if none.
uint32_t peerAddress(int32_t s);

// Dotted text to an address in network order; 0xFFFFFFFF when not dotted.
uint32_t dottedAddress(const char *text);
// Host name lookup, first IPv4 address of the answer (network order); 0 when
// the name does not resolve.
uint32_t lookupHost(const char *name);
// Every IPv4 address of this host's network interfaces that are up (network
// order), as Windows gives them for the local host name: loopback
// (127.0.0.0/8) addresses only when there is no other.  0, or -1 with
// lastError().
// Like the host-name lookup on Windows, it fails with kNotInitialised while
// the socket layer is not started.
int localAddresses(std::vector<uint32_t> &out);

// Gives up the rest of the time slice.
void yield();
void sleepMs(int milliseconds);

}  // namespace lanrpc::net
