/*
 * lanrpc - client library for LAN-to-GPIB gateways.
 *
 * A flat C interface: every argument is a 32-bit integer, a pointer to one,
 * or a pointer to 8-bit text.  On 32-bit Windows the functions are __stdcall
 * and exported under their decorated names (_create_link@20); elsewhere they
 * are plain C symbols with the lanrpc_ prefix.
 *
 * Results are 32-bit status codes, 0 for success.  Transport status values:
 * 0 success, 1 byte count mismatch, 2 socket error, 3 connection closed or
 * no socket, 4 reply header rejected.
 */
#ifndef LANRPC_H
#define LANRPC_H

#include <stdint.h>

#if defined(_WIN32)
#define LANRPC_CALL __stdcall
/* The export table (lanrpc.def) names what the DLL exports. */
#if defined(LANRPC_BUILDING)
#define LANRPC_API
#else
#define LANRPC_API __declspec(dllimport)
#endif
#else
#define LANRPC_CALL
#define LANRPC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the per-operation call and reply buffers. */
#define LANRPC_CALL_BUFFER_SIZE 1196
#define LANRPC_REPLY_BUFFER_SIZE 1116

/* ---- Connection sockets (each -1 while closed) ---------------------- */
LANRPC_API extern int32_t rpcSock;    /* portmapper */
LANRPC_API extern int32_t coreSock;   /* lanrpc core channel */
LANRPC_API extern int32_t abortSock;  /* lanrpc abort channel */
LANRPC_API extern int32_t configSock; /* gateway configuration program */

/* ---- Record transport and call buffers ------------------------------ */
LANRPC_API int32_t LANRPC_CALL lanrpc_setupRPC(uint8_t *callBuffer, int32_t program,
                                               int32_t version, int32_t procedure,
                                               int32_t argumentLength);
LANRPC_API int32_t LANRPC_CALL lanrpc_getRpcBuffers(uint8_t **callBuffer, uint8_t **replyBuffer);
LANRPC_API void LANRPC_CALL lanrpc_freeRpcBuffers(uint8_t **callBuffer, uint8_t **replyBuffer);
LANRPC_API int32_t LANRPC_CALL lanrpc_putRpcMsg(int32_t sock, uint8_t *callBuffer);
LANRPC_API int32_t LANRPC_CALL lanrpc_getRpcReply(int32_t sock, uint8_t *replyBuffer);
LANRPC_API int32_t LANRPC_CALL lanrpc_rpcCommunicate(int32_t sock, uint8_t *callBuffer,
                                                     uint8_t *replyBuffer);

/* ---- Gateway connection ---------------------------------------------- */
LANRPC_API int32_t LANRPC_CALL lanrpc_initEth488(const char *host);
LANRPC_API int32_t LANRPC_CALL lanrpc_disconnectEth488(void);
LANRPC_API int32_t LANRPC_CALL lanrpc_initRPC(const char *host, uint8_t *callBuffer,
                                              uint8_t *replyBuffer);
LANRPC_API int32_t LANRPC_CALL lanrpc_initAbort(const char *host, int32_t port);
LANRPC_API int32_t LANRPC_CALL lanrpc_initConfig(const char *host);
LANRPC_API int32_t LANRPC_CALL lanrpc_interface_name(int32_t access, char *name);

/* ---- Links ------------------------------------------------------------ */
LANRPC_API int32_t LANRPC_CALL lanrpc_create_link(const char *host, int32_t device,
                                                  int32_t secondary, int32_t lockTimeout,
                                                  int32_t *linkId);
LANRPC_API int32_t LANRPC_CALL lanrpc_destroy_link(int32_t linkId);

/* ---- Device operations ------------------------------------------------
 * Each makes one lanrpc call on a link id from create_link and returns 0,
 * -1 (no connection, no buffers), a transport status 1-4 or the gateway's
 * lanrpc error word.  Flags: 0x01 wait for the lock, 0x08 END with the last
 * byte written, 0x80 a termination character is set. */
LANRPC_API int32_t LANRPC_CALL lanrpc_device_abort(int32_t linkId);
LANRPC_API int32_t LANRPC_CALL lanrpc_device_write(int32_t linkId, int32_t flags,
                                                   const char *text);
/* count: in, the room of buffer; out, the bytes copied (no NUL added). */
LANRPC_API int32_t LANRPC_CALL lanrpc_device_read(int32_t linkId, int32_t flags, char *buffer,
                                                  uint32_t *count, int32_t termChar);
LANRPC_API int32_t LANRPC_CALL lanrpc_device_readstb(int32_t linkId, int16_t *statusByte);
LANRPC_API int32_t LANRPC_CALL lanrpc_device_trigger(int32_t linkId);
LANRPC_API int32_t LANRPC_CALL lanrpc_device_clear(int32_t linkId);
LANRPC_API int32_t LANRPC_CALL lanrpc_device_remote(int32_t linkId);
LANRPC_API int32_t LANRPC_CALL lanrpc_device_local(int32_t linkId);
LANRPC_API int32_t LANRPC_CALL lanrpc_device_lock(int32_t linkId, int32_t flags,
                                                  int32_t lockTimeout);
LANRPC_API int32_t LANRPC_CALL lanrpc_device_unlock(int32_t linkId);

/* ---- GPIB bus control --------------------------------------------------
 * One device_docmd call each on the bus link.  Bus-status selectors: 1 REN,
 * 3 NDAC, 8 the gateway's own GPIB address; the value is 0 to 65535. */
LANRPC_API int32_t LANRPC_CALL lanrpc_queryBusStatus(int32_t linkId, int32_t selector,
                                                     int32_t *value);
LANRPC_API int32_t LANRPC_CALL lanrpc_busAddress(int32_t linkId, int32_t *address);
LANRPC_API int32_t LANRPC_CALL lanrpc_sendIFC(int32_t linkId);
/* commands: 1 to 128 command bytes, NUL-terminated. */
LANRPC_API int32_t LANRPC_CALL lanrpc_sendCmd(int32_t linkId, const char *commands);
LANRPC_API int32_t LANRPC_CALL lanrpc_setATN(int32_t linkId, int32_t state);
LANRPC_API int32_t LANRPC_CALL lanrpc_setREN(int32_t linkId, int32_t state);
LANRPC_API int32_t LANRPC_CALL lanrpc_setBusAddress(int32_t linkId, int32_t address);

/* ---- Listener search and presence test ---------------------------------
 * GPIB address words: the primary address in the low byte, 0x60 plus the
 * secondary address in the high byte (0 for none); 0xFFFF ends a list.
 * found needs room for maxFound + 1 words. */
LANRPC_API int32_t LANRPC_CALL lanrpc_findListeners(int32_t linkId, const int16_t *candidates,
                                                    uint16_t *found, int32_t maxFound);
LANRPC_API int32_t LANRPC_CALL lanrpc_devPresent(int32_t linkId, int32_t *present,
                                                 int32_t primary, int32_t secondary);

/* ---- Flash loading ---------------------------------------------------
 * Both loaders read their files from the current folder before anything is
 * sent, and need the configuration connection.  Results: 0 saved, 5 a kind,
 * name or file refused, 6 no configuration connection, 9 out of memory,
 * otherwise the first failing call's transport status or gateway status. */
/* kind: 0 or 100 (0x10000), 1 (0x50000), 101 (0x60000), -1 (0).  The file
 * (1 to 327,679 bytes) is sent with a checksum byte appended. */
LANRPC_API int32_t LANRPC_CALL lanrpc_flash_file(int32_t kind, const char *path);
/* list: up to 32 file names separated by ":", packed into the 64 KB
 * web-page image at 0xF0000. */
LANRPC_API int32_t LANRPC_CALL lanrpc_flash_webservice(const char *list);

/* ---- Gateway settings and actions -----------------------------------
 * access: 0 reads the setting into *value (the read still sends the
 * variable's current contents), 1 writes *value; anything else gives 5.
 * IPv4 numbers hold the first octet of the dotted form in the top byte.
 * The host name buffer holds 32 characters and a NUL. */
LANRPC_API int32_t LANRPC_CALL lanrpc_comm_timeout(int32_t access, int32_t *value);
LANRPC_API int32_t LANRPC_CALL lanrpc_hostname(int32_t access, char *name);
LANRPC_API int32_t LANRPC_CALL lanrpc_static_ip_mode(int32_t access, int32_t *value);
LANRPC_API int32_t LANRPC_CALL lanrpc_ip_number(int32_t access, int32_t *value);
LANRPC_API int32_t LANRPC_CALL lanrpc_netmask(int32_t access, int32_t *value);
LANRPC_API int32_t LANRPC_CALL lanrpc_gateway(int32_t access, int32_t *value);
LANRPC_API int32_t LANRPC_CALL lanrpc_keepalive(int32_t access, int32_t *value);
LANRPC_API int32_t LANRPC_CALL lanrpc_gpib_address(int32_t access, int32_t *value);
LANRPC_API int32_t LANRPC_CALL lanrpc_system_controller(int32_t access, int32_t *value);
LANRPC_API int32_t LANRPC_CALL lanrpc_ren_mode(int32_t access, int32_t *value);
LANRPC_API int32_t LANRPC_CALL lanrpc_eos_8bit_mode(int32_t access, int32_t *value);
LANRPC_API int32_t LANRPC_CALL lanrpc_auto_eos_mode(int32_t access, int32_t *value);
LANRPC_API int32_t LANRPC_CALL lanrpc_eos_active_mode(int32_t access, int32_t *value);
LANRPC_API int32_t LANRPC_CALL lanrpc_eos_char(int32_t access, int32_t *value);
LANRPC_API int32_t LANRPC_CALL lanrpc_agilent_mode(int32_t access, int32_t *value);
LANRPC_API int32_t LANRPC_CALL lanrpc_reload_config(void);
LANRPC_API int32_t LANRPC_CALL lanrpc_reload_factory(void);
LANRPC_API int32_t LANRPC_CALL lanrpc_commit_config(void);
LANRPC_API int32_t LANRPC_CALL lanrpc_reboot(void);

/* ---- Gateway identity and diagnostics --------------------------------
 * idnReply: the identification text, at most 79 characters and a NUL.
 * fw_revision: a buffer of at least 9 bytes; a write sends the first 7
 * characters.  serial_number: 8 raw bytes, no NUL.  mac_address: 12
 * hexadecimal characters and a NUL.  errorLogger: the count and the codes;
 * the code array needs room for every code the gateway reports. */
LANRPC_API int32_t LANRPC_CALL lanrpc_idnReply(char *text);
LANRPC_API int32_t LANRPC_CALL lanrpc_fw_revision(int32_t access, char *revision);
LANRPC_API int32_t LANRPC_CALL lanrpc_serial_number(int32_t access, uint8_t *serial);
LANRPC_API int32_t LANRPC_CALL lanrpc_mac_address(int32_t access, char *mac);
LANRPC_API int32_t LANRPC_CALL lanrpc_errorLogger(int32_t *count, int32_t *codes);

/* ---- GPIB-side unit ----------------------------------------------------
 * activate5734: 0 not active, 1 active, 2 another controller on the bus.
 * addresses5734: 16 GPIB address words (low byte the primary address 0-30,
 * high byte 0 or 0x60 + the secondary address 0-30), ended by 0xFFFF when
 * fewer are in use; a successful call may rewrite all 16. */
LANRPC_API int32_t LANRPC_CALL lanrpc_activate5734(int32_t access, int32_t *value);
LANRPC_API int32_t LANRPC_CALL lanrpc_addresses5734(int32_t access, uint16_t *table);

/* ---- Server discovery ------------------------------------------------- */
/* Index 0 searches the local network by broadcast and writes the first
 * server's dotted address (at least 16 bytes of room); 1 to count-1 write a
 * stored address.  Returns the server count, 0 when nobody answered, -1 when
 * the search could not run or the index is out of range. */
LANRPC_API int32_t LANRPC_CALL lanrpc_findVXIserver(int32_t index, char *text);

/* ---- Interrupt channel -------------------------------------------------- */
/* Called on the library's interrupt thread with the handle bytes that were
 * given when service requests were enabled, and their count.  The bytes are
 * valid only during the call. */
typedef void(LANRPC_CALL *SrqCallback)(const uint8_t *handle, int32_t count);

LANRPC_API int32_t LANRPC_CALL lanrpc_create_intr_chan(void);
LANRPC_API int32_t LANRPC_CALL lanrpc_destroy_intr_chan(void);
/* A length of 1 to 40 enables service requests on the link with that handle
 * and stores the callback; 0 disables them and clears the callback. */
LANRPC_API int32_t LANRPC_CALL lanrpc_device_enable_srq(int32_t linkId, const uint8_t *handle,
                                                        int32_t length, SrqCallback callback);

#ifdef __cplusplus
}
#endif

#endif
