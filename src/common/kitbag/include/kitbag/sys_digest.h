/*
 * Checksums and digests.
 */
#ifndef KITBAG_SYS_DIGEST_H
#define KITBAG_SYS_DIGEST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The CRC-32 register (reflected polynomial 0xEDB88320) after the bytes,
 * with no inversion at start or end: pass 0xFFFFFFFF to begin a chain and
 * the last result to continue it. Any thread. */
uint32_t sys_calccrc(uint32_t start, const void* data, size_t length);

#ifdef __cplusplus
}
#endif

#endif
