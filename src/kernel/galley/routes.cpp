/*
 * The dispatch table (token to request handler) and the event table
 * (subject to event handler) of the program: every display request token
 * and the one event subject. A token without a row is answered TK_SYS_NAK
 * by the dispatch (as is a row without handler, which a test's table may
 * hold), an event of a subject without a row is left unhandled.
 */
#include <array>

#include "galley.h"
#include "switchyard/tokens.h"

namespace galley {
namespace {

constexpr std::array kRoutes = {
    Route{TK_EVT_EVENT, dispatch_event},
    Route{TK_KDS_GETMODEL, handlemsg_getmodel},
    Route{TK_KDS_UPDATEVIEW, handlemsg_updateview},
    Route{TK_KDS_REFRESH, handlemsg_refresh},
    Route{TK_KDS_REFRESH_END, handlemsg_refresh_end},
    Route{TK_KDS_SET_PROD_STATE, handlemsg_set_state},
    Route{TK_KDS_UNDO_SERVE, handlemsg_undo_serve},
    Route{TK_KDS_CHANGE_VIEW, handlemsg_change_view},
    Route{TK_KDS_TOGGLE_TAG_LINE, handlemsg_toggle_tag_line},
    Route{TK_KDS_GLOBAL_SERVE, handlemsg_global_serve},
    Route{TK_KDS_REFRESH_VIEW, handlemsg_refresh_view},
    Route{TK_KDS_DISABLE_VIEW, handlemsg_disable_view},
    Route{TK_KDS_UPDATE_INFO, handlemsg_update_info},
    Route{TK_KDS_ENABLE_VIEW, handlemsg_enable_view},
    Route{TK_KDS_RELOAD, handlemsg_reload},
};

constexpr std::array kEvents = {
    EventRoute{"BUMP_BAR", event_bumpbar},
};

}  // namespace

std::span<const Route> default_routes() { return kRoutes; }
std::span<const EventRoute> default_event_routes() { return kEvents; }

}  // namespace galley
