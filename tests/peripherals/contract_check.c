/* The device contract read by a C compiler: the header is plain C and its
 * table has the layout the C++ side pins. */
#include <stddef.h>

#include "peripherals/driver.h"

_Static_assert(sizeof(periph_drv_table) == 9 * sizeof(void*), "nine pointer-sized words");
_Static_assert(offsetof(periph_drv_table, drv_mainloop) == 7 * sizeof(void*), "drv_mainloop is the eighth word");
_Static_assert(offsetof(periph_drv_table, handle) == 8 * sizeof(void*), "the handle is the ninth word");

size_t periph_contract_c_table_size(void) { return sizeof(periph_drv_table); }
size_t periph_contract_c_handle_offset(void) { return offsetof(periph_drv_table, handle); }
int periph_contract_c_command(void) { return DRV_CMD_OF_TOKEN(0xF060FFFFu); }
