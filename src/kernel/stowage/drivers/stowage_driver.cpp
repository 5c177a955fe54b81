/*
 * The driver table of the "stowage" plug-in, the one symbol the plug-in
 * exports. APR-util's DBD layer finds it by name in apr_dbd_stowage-1.so.
 */
#include "dbd_driver.h"
#include "dbd_results.h"
#include "stowage_internal.h"

namespace {

const char* get_name(const apr_dbd_results_t* res, int col) { return dbd::get_name(res, col, true); }

}  // namespace

extern "C" DBD_PLUGIN_EXPORT const apr_dbd_driver_t apr_dbd_stowage_driver = {
    "stowage",
    stowage::init,
    stowage::native_handle,
    stowage::open,
    stowage::check_conn,
    stowage::close,
    stowage::set_dbname,
    stowage::start_transaction,
    stowage::end_transaction,
    stowage::query,
    stowage::select,
    dbd::num_cols,
    dbd::num_tuples,
    dbd::get_row,
    dbd::get_entry,
    stowage::error,
    dbd::escape,
    stowage::prepare,
    stowage::pvquery,
    stowage::pvselect,
    stowage::pquery,
    stowage::pselect,
    get_name,
    stowage::transaction_mode_get,
    stowage::transaction_mode_set,
    "",
    dbd::pvbquery,
    dbd::pvbselect,
    dbd::pbquery,
    dbd::pbselect,
    dbd::datum_get,
};
