/*
 * The request handlers the dispatch table names, by family. Each follows
 * dispatch.h's rule: it answers its request exactly once.
 */
#ifndef TILLMIND_HANDLERS_H
#define TILLMIND_HANDLERS_H

#include "switchyard/message.h"
#include "tillmind.h"

/* Queries: the model, the configuration file, the POS list. */
void handlemsg_getmodel(controller_ctx* ctl, MB_Message* request);
void handlemsg_getconfig(controller_ctx* ctl, MB_Message* request);
void handlemsg_getposlist(controller_ctx* ctl, MB_Message* request);
/* The compact state record of a POS and the list of operator openings. */
void handlemsg_getstate(controller_ctx* ctl, MB_Message* request);
void handlemsg_listusers(controller_ctx* ctl, MB_Message* request);

/* POS and operator state: the six operations (set_state, state.h). */
void handlemsg_state(controller_ctx* ctl, MB_Message* request);

/* Settings: custom properties, language, pod type and POS function, the
 * default service, the front end's modifiers and recall data. */
void handlemsg_modelsetcustom(controller_ctx* ctl, MB_Message* request);
void handlemsg_setlang(controller_ctx* ctl, MB_Message* request);
void handlemsg_setmode(controller_ctx* ctl, MB_Message* request);
void handlemsg_setdefservice(controller_ctx* ctl, MB_Message* request);
void handlemsg_setmodifiersdata(controller_ctx* ctl, MB_Message* request);
void handlemsg_setrecalldata(controller_ctx* ctl, MB_Message* request);

/* Screens and the message line: the current screen with its back stack,
 * the main screen, the information message. */
void handlemsg_setscreen(controller_ctx* ctl, MB_Message* request);
void handlemsg_setmainscreen(controller_ctx* ctl, MB_Message* request);
void handlemsg_setinfomsg(controller_ctx* ctl, MB_Message* request);

/* Dialog boxes (dialogs.h): shown (the synchronous requester answered once
 * the dialog is), answered, updated. */
void handlemsg_showdialog(controller_ctx* ctl, MB_Message* request);
void handlemsg_dialogresp(controller_ctx* ctl, MB_Message* request);
void handlemsg_updatedialog(controller_ctx* ctl, MB_Message* request);

/* Events: TK_EVT_EVENT of the subscribed subjects (events.cpp). */
void handlemsg_event(controller_ctx* ctl, MB_Message* request);

/* Actions: TK_POS_EXECUTEACTION and TK_POS_ASYNCACTION (actions.cpp). */
void handlemsg_action(controller_ctx* ctl, MB_Message* request);

#endif
