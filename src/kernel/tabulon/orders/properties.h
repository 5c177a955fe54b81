/*
 * The descriptive data of an order: its properties (types, exemption code,
 * pod, additional information, price lists, sub type, tip), its custom
 * key/value properties and those of its items, the comments of its items,
 * the unit price of a line or item, and the history of voided quantities.
 *
 * Every operation works on the record's connection inside the request
 * transaction (opened by the operations that change data, which leave it
 * in commit mode on success and rollback mode on failure; the reading ones
 * open nothing) and first points the driver at the POS's own database
 * instance, except where an order id leads to the instance that holds it.
 *
 * Results: 0; 12 out of memory; 17 the POS has no current order; 22 the
 * order is not in any instance (or the property document is not a
 * Properties list); 20022 nothing was changed; 100000 + n a listener's
 * veto; the driver's code otherwise (its text kept as the record's last
 * error).
 */
#ifndef TABULON_PROPERTIES_H
#define TABULON_PROPERTIES_H

#include <apr_pools.h>

#include "sqlcall.h"
#include "tabulon.h"
#include "xmldoc.h"

// The values of a property change; NULL where the request gave none.
struct OrderPropertyChange {
  const char* ordertype = nullptr;
  const char* saletype = nullptr;
  const char* exemptcode = nullptr;
  const char* pod = nullptr;
  const char* addinfo = nullptr;
  const char* pricelist = nullptr;  // "clear" (any case), or lists split at "."
  const char* ordersubtype = nullptr;
  const char* tip = nullptr;
};

// Changes the properties of the POS's current order (posid) or of the
// order `orderid` (searched over the instances); a totalled current order
// is totalled again. *body: the order's summary picture.
int ordermgr_pos_changeOrderProperties(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                       const char* posid, const char* orderid, const OrderPropertyChange& change,
                                       const char** body);

// The custom properties of the POS's current order (no orderids) or of the
// listed orders (split at ";| ,"): one order gives an Order element with
// its instance, several an Orders list. `key` and `linenumber` narrow the
// properties read. No transaction.
int ordermgr_pos_getCustomProperties(apr_pool_t* pool, TabulonDbSession* session, const char* posid,
                                     const char* orderids, const char* key, const char* linenumber,
                                     const char** body);

// Comments of the POS's current order (paid orders included).
int ordermgr_pos_addComment(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* linenumbers,
                            const char* itemid, const char* level, const char* partcode, const char* comment);
int ordermgr_pos_delComment(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* commentid);
int ordermgr_pos_updComment(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* commentid,
                            const char* comment);

// The unit price of a line (or, with an item id, of that item of the
// line) of the POS's current order; exactly one row must change. A driver
// without database instances needs no selection.
int ordermgr_pos_priceOverwrite(apr_pool_t* pool, TabulonDbSession* session, const char* posid,
                                const char* linenumber, const char* unitprice, const char* itemid, const char* level,
                                const char* partcode);

// The void history of the POS's current order (orderid NULL) or of the
// order. No transaction.
int ordermgr_pos_voidHistory(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                             const char* orderid, const char** body);

// One custom property of an order or, with a line number, of an item:
// set, or removed when the value is "clear" (any case). *changed the rows.
int ordermgr_basic_setCustomProperty(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                     const char* key, const char* value, const char* linenumber, const char* itemid,
                                     const char* level, const char* partcode, int* changed);

// Whether a property value asks for the property's removal: "clear" in
// any letter case.
bool property_cleared(const char* value);

namespace tabulon {

// Points the record's driver at the POS's own database instance. As for
// the frame's own selection the result is not checked: a driver without
// instances, or a POS id that the persistence service does not map, leaves
// the record where it was.
void select_pos_instance(apr_pool_t* pool, TabulonDbSession* session, const char* posid);
// The POS's current order (a paid one too with `inclpaid`), its state
// when asked, then the request transaction opened: 0, 17 or a code.
int current_order_opened(apr_pool_t* pool, TabulonDbSession* session, const char* posid, int inclpaid,
                         const char** orderid, int* state);
// The arguments naming one item of a line: linenumber, itemid, level,
// partcode.
void add_item(ProcArgs& args, const char* linenumber, const char* itemid, const char* level, const char* partcode);
// The builder's text as an operation's reply body: 0, or 12.
int reply_document(apr_pool_t* pool, XmlDoc& doc, const char** body);

}  // namespace tabulon

#endif
