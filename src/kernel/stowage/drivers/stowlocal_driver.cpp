/*
 * The driver table of the "stowlocal" plug-in, the one symbol the plug-in
 * exports. APR-util's DBD layer finds it by name in apr_dbd_stowlocal-1.so.
 */
#include "dbd_driver.h"
#include "dbd_results.h"
#include "stowlocal_internal.h"

namespace {

const char* get_name(const apr_dbd_results_t* res, int col) { return dbd::get_name(res, col, false); }

}  // namespace

extern "C" DBD_PLUGIN_EXPORT const apr_dbd_driver_t apr_dbd_stowlocal_driver = {
    "stowlocal",
    stowlocal::init,
    stowlocal::native_handle,
    stowlocal::open,
    stowlocal::check_conn,
    stowlocal::close,
    stowlocal::set_dbname,
    stowlocal::start_transaction,
    stowlocal::end_transaction,
    stowlocal::query,
    stowlocal::select,
    dbd::num_cols,
    dbd::num_tuples,
    dbd::get_row,
    dbd::get_entry,
    stowlocal::error,
    dbd::escape,
    stowlocal::prepare,
    stowlocal::pvquery,
    stowlocal::pvselect,
    stowlocal::pquery,
    stowlocal::pselect,
    get_name,
    stowlocal::transaction_mode_get,
    stowlocal::transaction_mode_set,
    "",
    dbd::pvbquery,
    dbd::pvbselect,
    dbd::pbquery,
    dbd::pbselect,
    dbd::datum_get,
};
