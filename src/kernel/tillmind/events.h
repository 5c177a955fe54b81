/*
 * The events the POS controller subscribes to (events.cpp): cash drawers
 * opening and closing, the current order of each POS as the sale control
 * publishes it, operator and business changes made on another POS, and the
 * configured additional subjects, whose bodies the model shows as they
 * come. handlemsg_event (handlers.h) serves TK_EVT_EVENT; every handler
 * answers the event (its own token, no data) before it works, so a
 * publisher waiting on a synchronous event is never held up.
 */
#ifndef TILLMIND_EVENTS_H
#define TILLMIND_EVENTS_H

#include <optional>
#include <string>
#include <string_view>

/* The event sent for every drawer change of a configured drawer. */
#define TILLMIND_POS_CASH_DRAWER "POS_CASH_DRAWER"

/* What a CASH_DRAWER event's document says: the drawer's name and whether
 * it opened (status exactly "OPENED"; any other status is closed). */
struct DrawerEvent {
  std::string name;
  bool opened;
};
/* Reads a CASH_DRAWER event's document (value 0): the name and status of
 * the root's first child element CashDrawer. Nothing when it cannot be
 * read, after its line: WARN "Error parsing event XML (error #%d: %s).",
 * "<CashDrawer> tag not found!" or "'name' and 'status' attributes are
 * mandatory"; ERROR "Error creating XML parser" without memory. Any
 * thread. */
std::optional<DrawerEvent> read_cashdrawer_event(std::string_view data);

/* Called by every event handler right after it has answered its event and
 * before it works, with the event's subject (the handler's pool thread).
 * Tests put a hook here to hold a handler; nullptr takes it away. */
using event_answered_hook = void (*)(const char* subject);
void event_answered_hook_replace(event_answered_hook hook);

#endif
