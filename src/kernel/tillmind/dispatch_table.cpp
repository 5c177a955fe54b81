/*
 * The handler table: one row per token the POS controller serves, grouped
 * by family. A NULL handler is a token not served yet: it is answered
 * TK_SYS_NAK without data, as a token without a row is.
 */
#include "dispatch.h"
#include "handlers.h"
#include "switchyard/tokens.h"

namespace {

const pos_handler_row kHandlers[] = {
    // POS and operator state
    {TK_POS_BUSINESSBEGIN, handlemsg_state},
    {TK_POS_BUSINESSEND, handlemsg_state},
    {TK_POS_USEROPEN, handlemsg_state},
    {TK_POS_USERLOGIN, handlemsg_state},
    {TK_POS_USERPAUSE, handlemsg_state},
    {TK_POS_USERLOGOUT, handlemsg_state},

    // Queries
    {TK_POS_GETMODEL, handlemsg_getmodel},
    {TK_POS_GETSTATE, handlemsg_getstate},
    {TK_POS_GETCONFIG, handlemsg_getconfig},
    {TK_POS_LISTUSERS, handlemsg_listusers},
    {TK_POS_GETPOSLIST, handlemsg_getposlist},

    // Screens, dialogs and information messages
    {TK_POS_SETSCREEN, handlemsg_setscreen},
    {TK_POS_SETMAINSCREEN, handlemsg_setmainscreen},
    {TK_POS_SETINFOMSG, handlemsg_setinfomsg},
    {TK_POS_SHOWDIALOG, handlemsg_showdialog},
    {TK_POS_DIALOGRESP, handlemsg_dialogresp},
    {TK_POS_UPDATEDIALOG, handlemsg_updatedialog},

    // Settings, custom properties and front-end data
    {TK_POS_MODELSETCUSTOM, handlemsg_modelsetcustom},
    {TK_POS_SETLANG, handlemsg_setlang},
    {TK_POS_SETPOD, handlemsg_setmode},
    {TK_POS_SETFUNCTION, handlemsg_setmode},
    {TK_POS_SETDEFSERVICE, handlemsg_setdefservice},
    {TK_POS_SETMODIFIERSDATA, handlemsg_setmodifiersdata},
    {TK_POS_SETRECALLDATA, handlemsg_setrecalldata},

    // Actions
    {TK_POS_EXECUTEACTION, handlemsg_action},
    {TK_POS_ASYNCACTION, handlemsg_action},

    // Events
    {TK_EVT_EVENT, handlemsg_event},
};

}  // namespace

std::span<const pos_handler_row> pos_handler_table() { return kHandlers; }
