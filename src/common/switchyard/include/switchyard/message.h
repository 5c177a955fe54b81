/*
 * The bus message record MB_Message.
 *
 * A message that the bus hands out (a reply returned by a send, a copy made
 * by a peek, a frame read by recvbuffer) belongs to the caller, who frees it
 * with MB_ReleaseMessage. A request taken from a context's queue is freed
 * by replying to it instead.
 */
#ifndef SWITCHYARD_MESSAGE_H
#define SWITCHYARD_MESSAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* First word of every frame. */
#define MB_MAGIC 0x21021328u
/* Frame kinds: the sender waits for a reply, or the receiver acknowledges
 * at once with an empty frame. */
#define MB_KIND_REQUEST 0x81010077u
#define MB_KIND_ONEWAY 0x18989933u

/* The first four fields are the frame header, kind and checksum the frame
 * trailer, in the same order and widths. */
typedef struct MB_Message {
  uint32_t magic;    /* MB_MAGIC */
  int32_t size;      /* payload bytes */
  int32_t token;     /* token (tokens.h) */
  int32_t format;    /* format code (params.h) */
  char* service;     /* name of the service the frame was addressed to; NULL when none */
  char* data;        /* size + 1 bytes, a NUL after the payload; NULL when size is 0 */
  uint32_t kind;     /* MB_KIND_REQUEST or MB_KIND_ONEWAY */
  uint32_t checksum; /* CRC-32 of the header and the plain payload (getmsgcrc) */
  char* sender;      /* address text of the connection's remote end (see recvbuffer),
                        kept inside the record's own block; NULL when not read
                        from a connection */
} MB_Message;

/* Frees the message's service name, its data and the record (the sender
 * text lives inside the record). NULL is ignored. Any thread, once per
 * message. */
void MB_ReleaseMessage(MB_Message* message);

#ifdef __cplusplus
}
#endif

#endif
