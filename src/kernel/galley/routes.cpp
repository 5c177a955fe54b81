/*
 * The dispatch table (token to request handler) and the event table
 * (subject to event handler) of the program. Every display request token
 * has its row; a row whose handler is NULL is answered TK_SYS_NAK by the
 * dispatch, like a token without a row, and an event row without handler
 * is subscribed but its events stay unhandled.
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
    Route{TK_KDS_REFRESH, nullptr},
    Route{TK_KDS_REFRESH_END, handlemsg_refresh_end},
    Route{TK_KDS_SET_PROD_STATE, nullptr},
    Route{TK_KDS_UNDO_SERVE, nullptr},
    Route{TK_KDS_CHANGE_VIEW, handlemsg_change_view},
    Route{TK_KDS_TOGGLE_TAG_LINE, nullptr},
    Route{TK_KDS_GLOBAL_SERVE, nullptr},
    Route{TK_KDS_REFRESH_VIEW, nullptr},
    Route{TK_KDS_DISABLE_VIEW, handlemsg_disable_view},
    Route{TK_KDS_UPDATE_INFO, handlemsg_update_info},
    Route{TK_KDS_ENABLE_VIEW, handlemsg_enable_view},
    Route{TK_KDS_RELOAD, handlemsg_reload},
};

constexpr std::array kEvents = {
    EventRoute{"BUMP_BAR", nullptr},
};

}  // namespace

std::span<const Route> default_routes() { return kRoutes; }
std::span<const EventRoute> default_event_routes() { return kEvents; }

}  // namespace galley
