/*
 * The device contract: what passes between the host program `peripherals`,
 * a driver library (talks to one kind of device) and an interface library
 * (turns the bus messages of one logical peripheral into driver commands
 * and answers them). The three are built apart and meet only through the
 * undecorated C entry points declared here, looked up by name at run time,
 * so every type below is plain C and every layout is pinned.
 *
 * One logical peripheral is one child group of the configuration group
 * `Peripherals`; its group name is its logical name and the name of its bus
 * service. The calls for one peripheral come in this order, on these
 * threads:
 *
 *   1. drv_load          host, main thread (peripherals without a parent
 *                        before those with one)
 *   2. itf_load          host, main thread, once every driver is loaded
 *   3. the bus service is registered (host)
 *      drv_mainloop(ML_CALL_INIT) for the one main-loop driver, main thread
 *   4. itf_param         host, message thread, once per key of the group;
 *                        the interface library passes driver keys on with
 *                        drv_param
 *   5. itf_start         host, message thread; the library calls drv_start
 *   6. drv_supports(DRV_CMD_IOCTL)  host, message thread
 *      drv_mainloop(ML_CALL_BLOCK) runs on the main thread from here until
 *      the driver's last instance is released in step 8
 *   7. itf_message       host, pool threads (up to 30 at once, also for one
 *                        peripheral); the library calls drv_command. A
 *                        TK_DRV_IOCTL message goes straight to drv_command
 *                        on a pool thread when step 6 said yes.
 *   8. itf_unload        host, message thread at shutdown (main thread when
 *                        start-up fails); the library calls drv_unload. A
 *                        peripheral whose interface was never loaded gets
 *                        drv_unload from the host, when its handle is set.
 *
 * Messages are not serialised by the host: several drv_command calls may
 * run at once on one driver handle, and drv_stop may come while another
 * thread waits inside drv_command of the same handle (it must wake it).
 *
 * Buffers: every buffer belongs to its caller. A callee writes at most the
 * size it is given and ends texts with a NUL within that size.
 *   - itf_param and itf_start get a text buffer of PERIPH_TEXT_SIZE (256).
 *   - itf_message and the host's own drv_command for TK_DRV_IOCTL get an
 *     output buffer of PERIPH_OUTPUT_SIZE (2048).
 * Texts (type, logical name, key names and values, message data) handed to
 * a library stay the caller's; a library copies what it keeps.
 *
 * Results are 32-bit status codes of the system table (kitbag/sys_err.h),
 * 0 for success: the driver codes SE_DRV_ERROR (7000) to SE_DRV_COVEROPENED
 * (7013), a few general ones (SE_BADPARAM, SE_APR_CREATECONDVAR,
 * SE_APR_CREATEMUTEX) or the status of a failed resource call in drv_load.
 * A command that reports a state returns the state (DRAWER_OPEN, ...).
 */
#ifndef PERIPHERALS_DRIVER_H
#define PERIPHERALS_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MB_EasyContext MB_EasyContext;
typedef struct MB_Message MB_Message;

/* The entry points below are the only symbols a driver or interface
 * library needs to export; libraries build with hidden visibility and let
 * these declarations export their definitions. */
#if defined(__GNUC__)
#define PERIPH_EXPORT __attribute__((visibility("default")))
#else
#define PERIPH_EXPORT
#endif

/* ---- Buffers, modes, states ---- */

#define PERIPH_TEXT_SIZE 256    /* itf_param, itf_start */
#define PERIPH_OUTPUT_SIZE 2048 /* itf_message, drv_command for TK_DRV_IOCTL */

/* drv_mainloop modes. */
#define ML_CALL_INIT 0  /* prepare the loop (before the message thread starts) */
#define ML_CALL_BLOCK 1 /* run it; return once the driver's last instance is released */

/* Drawer states: the result of DRV_CMD_CDRAWER_GETSTATUS and the new state
 * returned by DRV_CMD_CDRAWER_WAITSTATUS. */
#define DRAWER_OPEN 200
#define DRAWER_CLOSED 201

/* ---- Command codes ----
 * A command that has a bus token uses the token's low 16 bits (the device
 * tokens are 0xF060nnnn). The high byte names the device class. Inputs and
 * results per command:
 *   PRN_PRINT            input = bytes printed as they are; result = status
 *   PRN_GETSTATUS        no input; result = 0, SE_DRV_NOTCONNECTED,
 *                        SE_DRV_OUTOFPAPER, SE_DRV_COVEROPENED or SE_DRV_ERROR
 *   CDRAWER_OPEN         no input; result = status
 *   CDRAWER_GETSTATUS    no input; result = DRAWER_OPEN or DRAWER_CLOSED
 *   CDRAWER_WAITSTATUS   input = int32 known state, int32 time-out in ms;
 *                        result = the new state, or SE_DRV_TIMEOUT
 *   LDISP_WRITE          input = UTF-16 text
 *   MSR_READ             input = int32 time-out in ms; output = the swipe;
 *                        SE_DRV_TIMEOUT when none came
 *   MSR_REQUESTSWIPE     asks the reader for a swipe
 *   BB_READ              input = int32 time-out in ms; output = int32 key
 *                        code; SE_DRV_TIMEOUT when no key came
 *   FISCAL_FIRST..LAST   fiscal printer commands
 *   SCANNER_READ         input = int32 time-out in ms (-1: none); output =
 *                        one code; SE_DRV_TIMEOUT when none came
 *   IOCTL                input = raw bytes; output = the device's answer
 * The codes without a DRV_CMD_ name (0x0001 fiscal message, 0x0302 marquee,
 * 0x0801-0x0807 coin dispenser, 0x0901 image capture, 0x0B01-0x0B03 buzzer
 * and control unit) are the interface library's business. */
#define DRV_CMD_PRN_PRINT 0x0101
#define DRV_CMD_PRN_GETSTATUS 0x0102
#define DRV_CMD_CDRAWER_OPEN 0x0201
#define DRV_CMD_CDRAWER_GETSTATUS 0x0202
#define DRV_CMD_CDRAWER_WAITSTATUS 0x0203
#define DRV_CMD_LDISP_WRITE 0x0301
#define DRV_CMD_MSR_READ 0x0401
#define DRV_CMD_MSR_REQUESTSWIPE 0x0402
#define DRV_CMD_BB_READ 0x0501
#define DRV_CMD_FISCAL_FIRST 0x0601
#define DRV_CMD_FISCAL_LAST 0x0629
#define DRV_CMD_SCANNER_READ 0x0701
#define DRV_CMD_IOCTL 0xFFFF

/* The command code of a bus token: its low 16 bits. */
#define DRV_CMD_OF_TOKEN(token) ((int32_t)((uint32_t)(token) & 0xFFFFu))

/* ---- Driver entry points ---- */

/* Creates the instance of one logical peripheral. `type` is its configured
 * Type (any case), `name` its logical name. *handle holds 0 on entry, or the
 * parent peripheral's driver handle for a peripheral configured with a
 * Parent (a driver that drives a device attached to another may use it).
 * Returns 0 with the instance stored in *handle, or a code (the host then
 * sets *handle to 0). Several peripherals may share one instance. */
typedef int32_t (*drv_load_fn)(const char* type, const char* name, void** handle);
/* Sets one parameter. Names compare without regard to case; an unknown
 * name is ignored with 0. A problem may be described in `error` (at most
 * `size` bytes). */
typedef int32_t (*drv_param_fn)(void* handle, const char* name, const char* value, char* error, int32_t size);
/* Opens the device (port, socket, folder, window). A failure returns a code
 * with a text in `error` (at most `size` bytes). */
typedef int32_t (*drv_start_fn)(void* handle, char* error, int32_t size);
/* Runs one command. *input_size is the number of input bytes (in/out). On
 * entry *output_size is the capacity of `output`, on return the number of
 * bytes placed there. A failing driver may leave a NUL-ended text in the
 * output. Callers ask drv_supports first. */
typedef int32_t (*drv_command_fn)(void* handle, int32_t command, const void* input, int32_t* input_size,
                                  void* output, int32_t* output_size);
/* 1 when the command is supported, else 0. */
typedef int32_t (*drv_supports_fn)(void* handle, int32_t command);
/* Stops the device and wakes the commands waiting on it; 0. May be called
 * more than once, and while other threads are inside drv_command. */
typedef int32_t (*drv_stop_fn)(void* handle);
/* Releases the instance (one reference of a shared one); 0. Nobody uses
 * the handle afterwards. */
typedef int32_t (*drv_unload_fn)(void* handle);
/* Optional, for a driver that must own the process's main thread:
 * ML_CALL_INIT prepares, ML_CALL_BLOCK runs the driver's loop and returns
 * once the library's last instance is released. The message thread may
 * release them all before the block begins (a start that fails, nothing to
 * serve): the block then returns at once. Called for one driver library
 * only. */
typedef int32_t (*drv_mainloop_fn)(int32_t mode);

PERIPH_EXPORT int32_t drv_load(const char* type, const char* name, void** handle);
PERIPH_EXPORT int32_t drv_param(void* handle, const char* name, const char* value, char* error, int32_t size);
PERIPH_EXPORT int32_t drv_start(void* handle, char* error, int32_t size);
PERIPH_EXPORT int32_t drv_command(void* handle, int32_t command, const void* input, int32_t* input_size,
                                  void* output, int32_t* output_size);
PERIPH_EXPORT int32_t drv_supports(void* handle, int32_t command);
PERIPH_EXPORT int32_t drv_stop(void* handle);
PERIPH_EXPORT int32_t drv_unload(void* handle);
PERIPH_EXPORT int32_t drv_mainloop(int32_t mode);

/* The driver of one logical peripheral as the interface library sees it:
 * nine pointer-sized words, the entry points of the driver library in this
 * order (drv_mainloop null when the library has none) and the handle that
 * drv_load made. Owned by the host, kept in its peripheral record until the
 * peripheral is unloaded; the interface library reads it and calls its
 * driver only through it. */
typedef struct periph_drv_table {
  drv_load_fn drv_load;
  drv_param_fn drv_param;
  drv_start_fn drv_start;
  drv_command_fn drv_command;
  drv_supports_fn drv_supports;
  drv_stop_fn drv_stop;
  drv_unload_fn drv_unload;
  drv_mainloop_fn drv_mainloop;
  void* handle;
} periph_drv_table;

/* ---- Interface entry points ---- */

/* Creates the interface instance of one logical peripheral (main thread,
 * after every driver is loaded). `bus` is the component's bus handle, whose
 * first member is its MB_Context: the library answers messages and
 * publishes events through either. `name` is the logical name, `drivers`
 * the peripheral's table (valid until itf_unload). 0 with *handle set means
 * loaded. */
typedef int32_t (*itf_load_fn)(MB_EasyContext* bus, const char* name, periph_drv_table* drivers, void** handle);
/* One key of the peripheral's configuration group and its value (message
 * thread). 0 accepts (a text left in `text` is a warning); anything else is
 * an error and ends the passing of this peripheral's keys. `size` is
 * PERIPH_TEXT_SIZE. */
typedef int32_t (*itf_param_fn)(void* handle, const char* key, const char* value, char* text, int32_t size);
/* Starts the peripheral (message thread, after the keys). A non-zero
 * result, with a text in `text`, stops the start-up of the whole
 * component. `size` is PERIPH_TEXT_SIZE. */
typedef int32_t (*itf_start_fn)(void* handle, char* text, int32_t size);
/* Handles one message addressed to the peripheral's service (pool thread).
 * The library answers the message itself, always; the host never does.
 * *output_size is PERIPH_OUTPUT_SIZE on entry. On return `output` holds a
 * text for the host's log: with a non-zero result it is logged as an error,
 * with 0 a non-empty text is logged as a warning. */
typedef int32_t (*itf_message_fn)(void* handle, MB_Message* message, char* output, int32_t* output_size);
/* Releases the instance and its driver (drv_unload through the table); the
 * result is ignored. Message thread at shutdown, main thread when start-up
 * fails; never while an itf_message call of the peripheral runs. */
typedef int32_t (*itf_unload_fn)(void* handle);

PERIPH_EXPORT int32_t itf_load(MB_EasyContext* bus, const char* name, periph_drv_table* drivers, void** handle);
PERIPH_EXPORT int32_t itf_param(void* handle, const char* key, const char* value, char* text, int32_t size);
PERIPH_EXPORT int32_t itf_start(void* handle, char* text, int32_t size);
PERIPH_EXPORT int32_t itf_message(void* handle, MB_Message* message, char* output, int32_t* output_size);
PERIPH_EXPORT int32_t itf_unload(void* handle);

#ifdef __cplusplus
}

static_assert(sizeof(periph_drv_table) == 9 * sizeof(void*), "the table is nine pointer-sized words");
static_assert(offsetof(periph_drv_table, drv_load) == 0 * sizeof(void*));
static_assert(offsetof(periph_drv_table, drv_param) == 1 * sizeof(void*));
static_assert(offsetof(periph_drv_table, drv_start) == 2 * sizeof(void*));
static_assert(offsetof(periph_drv_table, drv_command) == 3 * sizeof(void*));
static_assert(offsetof(periph_drv_table, drv_supports) == 4 * sizeof(void*));
static_assert(offsetof(periph_drv_table, drv_stop) == 5 * sizeof(void*));
static_assert(offsetof(periph_drv_table, drv_unload) == 6 * sizeof(void*));
static_assert(offsetof(periph_drv_table, drv_mainloop) == 7 * sizeof(void*));
static_assert(offsetof(periph_drv_table, handle) == 8 * sizeof(void*));
#endif

#endif
