/*
 * The serial port layer: open a serial port by name, set its speed and
 * framing, read with a time-out, write, close. Used by the serial device
 * drivers (the barcode scanner codeeye).
 *
 * Every open port is a `serial_port` handle kept in a process-wide registry
 * from serial_port_open to serial_port_close; every call refuses a handle
 * that is not in it (an error result, nothing touched). A port name is
 * open at most once per process: a second open of the same name is
 * refused. The handle belongs to the caller that opened it; reads and
 * writes may run on different threads, but no call may run on a handle
 * while another thread closes it. The layer takes no locks of its own
 * around reads and writes.
 *
 * The layer works on the terminal interface of the platform (termios); see
 * comm/serial_terminal.h for the calls it makes and how they are chosen.
 */
#ifndef COMM_SERIAL_H
#define COMM_SERIAL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct serial_port serial_port;

/* Parity codes of serial_port_configure. */
#define SERIAL_PARITY_NONE 0
#define SERIAL_PARITY_ODD 1
#define SERIAL_PARITY_EVEN 2
#define SERIAL_PARITY_MARK 3
#define SERIAL_PARITY_SPACE 4

/* What serial_port_next_byte returns besides a byte. */
#define SERIAL_PORT_TIMEOUT (-1)
#define SERIAL_PORT_FAILED (-2)

/* Opens the port for reading and writing, without blocking and without
 * making it the process's controlling terminal, and sets raw mode at 9600
 * bit/s (8 data bits, no parity, 1 stop bit, VMIN 0, VTIME 0). Returns the
 * handle with *error 0, or NULL with *error -1 when the name is already
 * open in this process, or the port cannot be opened or set up (nothing is
 * left open then). `error` may be NULL. Any thread. */
serial_port* serial_port_open(const char* name, int* error);

/* Sets speed (bit/s), data bits (5-8), stop bits (1, 2; 3 selects five
 * data bits) and parity (SERIAL_PARITY_*). Returns 0 when the settings
 * were applied, 1 when not (unknown handle, data bits, stop bits or
 * parity out of range, "Parity missed %i\n" on standard output for the
 * latter, or a failing terminal call): nothing is applied then. A speed
 * the layer does not list keeps the port's speed while the other settings
 * apply. Speed 0 drops DTR (fails on a port without modem lines). */
int serial_port_configure(serial_port* port, int speed, int databits, int stopbits, int parity);

/* Reads up to `count` bytes, waiting at most `timeout_ms` (-1: no limit)
 * for them. Returns the bytes read (fewer than asked when the time-out
 * passed), or -1 on an error or an unknown handle. */
int serial_port_read(serial_port* port, void* buffer, int count, int timeout_ms);

/* Reads one byte, waiting at most `timeout_ms` (-1: no limit). Returns the
 * byte (0-255), or -1 when none came in time or on an error. */
int serial_port_read_byte(serial_port* port, int timeout_ms);

/* serial_port_read_byte that tells the two apart: the byte (0-255),
 * SERIAL_PORT_TIMEOUT when none came in time, SERIAL_PORT_FAILED on an
 * error of the port (or an unknown handle). */
int serial_port_next_byte(serial_port* port, int timeout_ms);

/* Writes the buffer; returns the bytes written (fewer than `count` when the
 * port took only part), or 0 when the write failed. */
int serial_port_write(serial_port* port, const void* buffer, int count);

/* Closes the port, removes the handle from the registry and frees it. An
 * unknown handle (or NULL) is ignored. */
void serial_port_close(serial_port* port);

#ifdef __cplusplus
}
#endif

#endif
