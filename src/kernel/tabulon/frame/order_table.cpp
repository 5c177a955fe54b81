/*
 * The order token table: one row per order token, 0x00a00001 to 0x00a00029,
 * 0x00a00030 and 0x00a00031 (0x00a0002a to 0x00a0002f have no row and are
 * answered "Unknown request"). Parameters are listed in their positional
 * order (FM_PARAM); FM_XML gives them as attributes of the root element in
 * any order and letter case.
 */
#include <array>

#include "order_operations.h"
#include "order_table.h"
#include "switchyard/tokens.h"

namespace {

// Builds a compile-time array whose length follows from the arguments. The rows keep spans on
// these arrays, which works because they are namespace constants and live as long as the table.
template <typename... T>
constexpr std::array<const char*, sizeof...(T)> names(T... n) {
  return {n...};
}

// Parameters (positional) and required names, token by token.
constexpr auto kDoSale = names("blkopnotify", "posId", "itemId", "priceList", "qty", "verifyOption", "dimension",
                               "originatorId", "originatorNumber", "businessPeriod", "podType", "sessionId",
                               "additionalInfo", "saleType", "afterTotal", "applyDefOpts");
// Required names are looked up by name, so their order is free, but each must also occur in the
// row's parameter list; otherwise the request could never pass required_missing. The order of the
// parameter list itself is fixed by the positional format: inserting a name in the middle shifts
// every later value of an FM_PARAM request.
constexpr auto kDoSaleReq = names("posId", "itemId", "priceList");
// Without blkopnotify, posId takes the first position. The lists that lack it belong to rows
// without an event type, so there is no publication in the table for it to block.
constexpr auto kOrderPict = names("posId", "orderId", "noCache");
constexpr auto kVoidLine = names("blkopnotify", "posId", "saleLines", "fiscalAdj");
// Shared by the rows for voiding lines and clearing options; a name added here becomes mandatory
// for both.
constexpr auto kPosLines = names("posId", "saleLines");
constexpr auto kVoidOrder = names("blkopnotify", "posId", "cancelLastPaid", "orderId", "abandon");
constexpr auto kPos = names("posId");
constexpr auto kListOptions = names("posId", "searchFlags", "saleLines");
constexpr auto kOrderTotal = names("blkopnotify", "posId", "backup");
constexpr auto kClearOption = names("blkopnotify", "posId", "saleLines", "itemId", "qty");
constexpr auto kSplitOrder = names("blkopnotify", "posId", "saleLines");
constexpr auto kSplitLine = names("blkopnotify", "posId", "saleLine", "newQty");
// Also the required set of the CHANGEQTY row, which leaves itemId and consolidate of kChangeQty
// optional.
constexpr auto kSplitLineReq = names("posId", "saleLine", "newQty");
constexpr auto kDoOption = names("blkopnotify", "posId", "itemId", "qty", "saleLines", "dimension", "applyDefOpts");
constexpr auto kDoOptionReq = names("posId", "itemId", "qty");
constexpr auto kBlkPos = names("blkopnotify", "posId");
constexpr auto kRecall = names("blkopnotify", "posId", "orderId", "sessionId", "sourcePOSId", "silent");
// Serves in two roles: the required names of RECALLORDER and GETCUSTOMPROPERTY, where order is
// irrelevant, and the parameter list of VOIDHISTORY, where it fixes the positions.
constexpr auto kPosOrder = names("posId", "orderId");
constexpr auto kListOrders = names("state", "originatorId", "podType", "tsSince", "tsUntil", "sessionId", "period",
                                   "limit", "incppty", "excppty", "pptyval", "orderby", "decrescent", "instnbr",
                                   "showTenders");
// For rows that demand no single name. ORDERPICT, UPDPROPERTIES and VOIDHISTORY still need posId
// or orderId through their rule, whereas LISTORDERS accepts a request with no parameters.
constexpr auto kNone = std::array<const char*, 0>{};
constexpr auto kChangeQty = names("blkopnotify", "posId", "saleLine", "newQty", "itemId", "consolidate");
constexpr auto kReopen = names("blkopnotify", "posId", "restore");
constexpr auto kDoTender = names("blkopnotify", "posId", "tenderId", "amount", "donotclose", "ordertenderid",
                                 "tipamount", "tenderdetail");
constexpr auto kPosTender = names("posId", "tenderId");
constexpr auto kClearTenders = names("blkopnotify", "posId", "tenderId", "orderTenderId");
// Used by three rows with different demands: LISTMODIFIERS and EXTRAMODIFIERS need just posId,
// while LISTOPTSOLUTIONS needs all three names through kPosLineItem.
constexpr auto kListModifiers = names("posId", "lineNumber", "itemId");
constexpr auto kChangeModifier = names("blkopnotify", "posId", "lineNumber", "itemId", "level", "partCode", "newQty");
constexpr auto kChangeModifierReq = names("posId", "lineNumber", "itemId", "level", "partCode", "newQty");
// Here itemid and partcode are in lower case, unlike the other lists. An XML request may use
// either spelling, since attribute names are matched in any letter case.
constexpr auto kChangeDimension = names("blkopnotify", "posId", "lineNumber", "operation", "dimension", "qty", "level",
                                        "itemid", "partcode");
constexpr auto kPosLineOperation = names("posId", "lineNumber", "operation");
// Shared by SETLSTSALELINE and REVERTLINEFRACTION, both of which require posId and lineNumber
// through kPosLine.
constexpr auto kSetLastLine = names("blkopnotify", "posId", "lineNumber");
constexpr auto kPosLine = names("posId", "lineNumber");
constexpr auto kUpdProperties = names("blkopnotify", "posId", "orderType", "saleType", "exemptionCode", "podType",
                                      "additionalInfo", "priceList", "orderSubType", "orderId", "tip");
constexpr auto kCreateOrder = names("blkopnotify", "posId", "priceList", "originatorId", "originatorNumber",
                                    "businessPeriod", "podType", "sessionId", "additionalInfo", "multiOrderId",
                                    "orderType", "saleType", "orderSubType");
constexpr auto kPosPriceList = names("posId", "priceList");
constexpr auto kChangeModifiers = names("blkopnotify", "posId", "xmlModifiers");
constexpr auto kPosXmlModifiers = names("posId", "xmlModifiers");
// The row requires posId alone, so the frame lets the operation run even when saleLine or
// unitPrice is missing.
constexpr auto kPriceOverwrite = names("blkopnotify", "posId", "saleLine", "unitPrice", "itemId", "level", "partCode");
constexpr auto kPosLineItem = names("posId", "lineNumber", "itemId");
constexpr auto kSetProperty = names("blkopnotify", "posId", "orderId", "key", "value", "lineNumber", "itemId", "level",
                                    "partCode");
// The order is identified through kPosIdOrOrderId instead of a name in this list, so key, value
// and orderId are enough for a request without lineNumber.
constexpr auto kKeyValue = names("key", "value");
// lineNumber may be given alone here: the row has no kLineNeedsItem, and the list has no item
// names to go with it.
constexpr auto kGetProperty = names("posId", "orderId", "key", "lineNumber");
constexpr auto kListDiscounts = names("posId", "applied");
constexpr auto kApplyDiscount = names("blkopnotify", "posId", "discountId", "discountAmount", "lineNumber", "itemId",
                                      "level", "partCode", "forceByItem");
constexpr auto kPosDiscount = names("posId", "discountId", "discountAmount");
constexpr auto kClearDiscount = names("blkopnotify", "posId", "discountId", "lineNumber", "itemId", "level",
                                      "partCode");
constexpr auto kMergeOrders = names("blkopnotify", "posId", "orderIds");
constexpr auto kPosOrderIds = names("posId", "orderIds");
constexpr auto kDoMultiOptions = names("blkopnotify", "posId", "itemId", "qty", "saleLines", "partCodes", "quantities");
// quantities is the one name besides blkopnotify that may be left out.
constexpr auto kDoMultiOptionsReq = names("posId", "itemId", "qty", "saleLines", "partCodes");
constexpr auto kAddComment = names("blkopnotify", "posId", "lineNumbers", "itemId", "level", "partCode", "comment");
constexpr auto kAddCommentReq = names("posId", "lineNumbers", "itemId", "level", "partCode", "comment");
constexpr auto kDelComment = names("blkopnotify", "posId", "commentId");
constexpr auto kPosComment = names("posId", "commentId");
constexpr auto kUpdComment = names("blkopnotify", "posId", "commentId", "comment");
constexpr auto kPosCommentText = names("posId", "commentId", "comment");
constexpr auto kSetProperties = names("blkopnotify", "posId", "orderId", "xmlProperties", "lineNumber", "itemId",
                                      "level", "partCode");
constexpr auto kXmlProperties = names("xmlProperties");
constexpr auto kFractionate = names("blkopnotify", "posId", "lineNumber", "fractionQty");
constexpr auto kPosLineFraction = names("posId", "lineNumber", "fractionQty");
// The row uses this list both as parameters and as required names, so all three must be given; a
// new optional name would need a separate required list.
constexpr auto kResetTender = names("posId", "orderId", "orderTenders");

// The values follow the order of ResultMapping: 17, 20022, 22, veto, 70015, quiet22. Here 22 is
// answered with code 0 and no publication, and 70015 stays a database failure.
constexpr ResultMapping kMapChangeModifier{6, 7, 0, true, 21, true};
// Differs from kMapM1 in 22, which gives 9 instead of 21. The two members left out keep their
// defaults, so 70015 gives 21 and 22 is not quiet.
constexpr ResultMapping kMapChangeDimension{6, 7, 9, true};
constexpr ResultMapping kMapChangeModifiers{6, 7, 7, true};
// With veto off and each number at 21, a nonzero result ends as a database failure: 17 gives 21,
// and so does 100005. Only a reply_with code gets past it.
constexpr ResultMapping kMapEveryFailure{21, 21, 21, false};
// Only 17 has a code of its own, 6; a listener's 100005 is answered with 21.
constexpr ResultMapping kMapVoidHistory{6, 21, 21, false};
// The only mapping that gives 70015 a code other than 21: it becomes 7. 20022 becomes 11, the
// reply about insufficient tenders, and 22 becomes 10.
constexpr ResultMapping kMapResetTender{6, 11, 10, true, 7};

using Db = OrderSelectDb;
using Sync = OrderSync;

// The fields follow TabulonOrderToken: token, parameters, required, rules, database selection,
// operation, mapping, event type, sync. A row with Db::yes must require posId, because dispatch
// passes it to the database selection without a further check; likewise Db::without_order_id
// belongs with kPosIdOrOrderId. A null event type means the frame sets none, so a publication
// happens only if the operation fills in the type itself. For VOIDLINE, posId and saleLines are
// checked, the instance is selected, and a result of 17 is answered with 6.
const TabulonOrderToken kTable[] = {
    {TK_SLCTRL_OMGR_DOSALE, kDoSale, kDoSaleReq, kNoRule, Db::yes, token_doSale, kMapM2, nullptr, Sync::created},
    {TK_SLCTRL_OMGR_ORDERPICT, kOrderPict, kNone, kPosIdOrOrderId, Db::no, token_orderPicture, kMapM3, nullptr,
     Sync::no},
    {TK_SLCTRL_OMGR_VOIDLINE, kVoidLine, kPosLines, kNoRule, Db::yes, token_voidLine, kMapM1, "VOID_LINE", Sync::no},
    {TK_SLCTRL_OMGR_VOIDORDER, kVoidOrder, kPos, kNoRule, Db::yes, token_voidOrder, kMapM1, "VOID_ORDER",
     Sync::always},
    {TK_SLCTRL_OMGR_LISTOPTIONS, kListOptions, kPos, kNoRule, Db::yes, token_listOptions, kMapM3, nullptr, Sync::no},
    {TK_SLCTRL_OMGR_ORDERTOTAL, kOrderTotal, kPos, kNoRule, Db::yes, token_orderTotal, kMapM1, "TOTALED",
     Sync::always},
    {TK_SLCTRL_OMGR_CLEAROPTION, kClearOption, kPosLines, kNoRule, Db::yes, token_clearOption, kMapM3, "CLEAR_OPTION",
     Sync::no},
    {TK_SLCTRL_OMGR_SPLITORDER, kSplitOrder, kPos, kNoRule, Db::no, token_splitOrder, kMapM3, nullptr, Sync::no},
    {TK_SLCTRL_OMGR_SPLITORDERLINE, kSplitLine, kSplitLineReq, kNoRule, Db::yes, token_splitOrderLine, kMapM2,
     "SPLIT_LINE", Sync::no},
    {TK_SLCTRL_OMGR_DOOPTION, kDoOption, kDoOptionReq, kNoRule, Db::yes, token_doOption, kMapM2, nullptr, Sync::no},
    {TK_SLCTRL_OMGR_STOREORDER, kBlkPos, kPos, kNoRule, Db::yes, token_storeOrder, kMapM1, "STORED", Sync::always},
    {TK_SLCTRL_OMGR_RECALLORDER, kRecall, kPosOrder, kNoRule, Db::no, token_recallOrder, kMapM1, "RECALLED",
     Sync::always},
    {TK_SLCTRL_OMGR_LISTORDERS, kListOrders, kNone, kNoRule, Db::no, token_listOrders, kMapM3, nullptr, Sync::no},
    {TK_SLCTRL_OMGR_CHANGEQTY, kChangeQty, kSplitLineReq, kNoRule, Db::yes, token_changeQty, kMapM1, "CHANGEQTY",
     Sync::no},
    {TK_SLCTRL_OMGR_ORDERREOPEN, kReopen, kPos, kNoRule, Db::yes, token_orderReopen, kMapM1, "REOPENED", Sync::always},
    {TK_SLCTRL_OMGR_DOTENDER, kDoTender, kPosTender, kNoRule, Db::yes, token_doTender, kMapM1, "DO_TENDER",
     Sync::always},
    {TK_SLCTRL_OMGR_CLEARTENDERS, kClearTenders, kPos, kNoRule, Db::yes, token_clearTenders, kMapM1, "CLEAR_TENDERS",
     Sync::always},
    {TK_SLCTRL_OMGR_LISTMODIFIERS, kListModifiers, kPos, kNoRule, Db::yes, token_listModifiers, kMapM1, nullptr,
     Sync::no},
    {TK_SLCTRL_OMGR_CHANGEMODIFIER, kChangeModifier, kChangeModifierReq, kNoRule, Db::yes, token_changeModifier,
     kMapChangeModifier, "CHANGE_MODIFIER", Sync::no},
    {TK_SLCTRL_OMGR_CHANGEDIMENSION, kChangeDimension, kPosLineOperation, kNoRule, Db::yes, token_changeDimension,
     kMapChangeDimension, "CHANGE_DIMENSION", Sync::no},
    {TK_SLCTRL_OMGR_RESETCURRORDER, kBlkPos, kPos, kNoRule, Db::yes, token_resetCurrentOrder, kMapEveryFailure,
     "RESET_CURRENT_ORDER", Sync::always},
    {TK_SLCTRL_OMGR_SETLSTSALELINE, kSetLastLine, kPosLine, kNoRule, Db::yes, token_setLastSaleLine, kMapM4,
     "LAST_MODIFIED_LINE", Sync::no},
    {TK_SLCTRL_OMGR_UPDPROPERTIES, kUpdProperties, kNone, kPosIdOrOrderId, Db::no, token_updProperties, kMapM4,
     "ORDER_PROPERTIES_CHANGED", Sync::always},
    {TK_SLCTRL_OMGR_CREATEORDER, kCreateOrder, kPosPriceList, kNoRule, Db::yes, token_createOrder, kMapM3,
     "CREATE_ORDER", Sync::always},
    {TK_SLCTRL_OMGR_CHANGEMODIFIERS, kChangeModifiers, kPosXmlModifiers, kNoRule, Db::yes, token_changeModifiers,
     kMapChangeModifiers, "CHANGE_MODIFIER", Sync::no},
    {TK_SLCTRL_OMGR_VOIDHISTORY, kPosOrder, kNone, kPosIdOrOrderId, Db::no, token_voidHistory, kMapVoidHistory, nullptr,
     Sync::no},
    {TK_SLCTRL_OMGR_PRICEOVERWRITE, kPriceOverwrite, kPos, kNoRule, Db::no, token_priceOverwrite, kMapM4,
     "PRICE_OVERWRITTEN", Sync::no},
    {TK_SLCTRL_OMGR_LISTOPTSOLUTIONS, kListModifiers, kPosLineItem, kNoRule, Db::yes, token_listOptSolutions, kMapM3,
     nullptr, Sync::no},
    {TK_SLCTRL_OMGR_SETCUSTOMPROPERTY, kSetProperty, kKeyValue, kPosIdOrOrderId | kLineNeedsItem,
     Db::without_order_id, token_setCustomProperty, kMapM6, "CUSTOM_PROPERTY", Sync::no},
    {TK_SLCTRL_OMGR_GETCUSTOMPROPERTY, kGetProperty, kPosOrder, kNoRule, Db::no, token_getCustomProperty, kMapM5,
     nullptr, Sync::no},
    {TK_SLCTRL_OMGR_LIST_DISCOUNTS, kListDiscounts, kPos, kNoRule, Db::no, token_listDiscounts, kMapM5, nullptr,
     Sync::no},
    {TK_SLCTRL_OMGR_APPLY_DISCOUNT, kApplyDiscount, kPosDiscount, kNoRule, Db::no, token_applyDiscount, kMapM5,
     "DISCOUNT_APPLIED", Sync::no},
    {TK_SLCTRL_OMGR_CLEAR_DISCOUNT, kClearDiscount, kPos, kLineNeedsItem, Db::yes, token_clearDiscount, kMapM6,
     "DISCOUNT_REMOVED", Sync::no},
    {TK_SLCTRL_OMGR_MERGE_ORDERS, kMergeOrders, kPosOrderIds, kNoRule, Db::no, token_mergeOrders, kMapM6, nullptr,
     Sync::no},
    {TK_SLCTRL_OMGR_EXTRAMODIFIERS, kListModifiers, kPos, kNoRule, Db::yes, token_extraModifiers, kMapM1, nullptr,
     Sync::no},
    {TK_SLCTRL_OMGR_DOMULTIOPTIONS, kDoMultiOptions, kDoMultiOptionsReq, kNoRule, Db::no, token_doMultiOptions, kMapM2,
     "DO_OPTION", Sync::no},
    {TK_SLCTRL_OMGR_ADDCOMMENT, kAddComment, kAddCommentReq, kNoRule, Db::no, token_addComment, kMapM4,
     "COMMENT_ADDED", Sync::no},
    {TK_SLCTRL_OMGR_DELCOMMENT, kDelComment, kPosComment, kNoRule, Db::no, token_delComment, kMapM4,
     "COMMENT_DELETED", Sync::no},
    {TK_SLCTRL_OMGR_UPDCOMMENT, kUpdComment, kPosCommentText, kNoRule, Db::no, token_updComment, kMapM4,
     "COMMENT_UPDATED", Sync::no},
    {TK_SLCTRL_OMGR_SETCUSTOMPROPERTIES, kSetProperties, kXmlProperties, kPosIdOrOrderId | kLineNeedsItem,
     Db::without_order_id, token_setCustomProperties, kMapM6, "CUSTOM_PROPERTY", Sync::no},
    {TK_SLCTRL_OMGR_FRACTIONATELINE, kFractionate, kPosLineFraction, kNoRule, Db::yes, token_fractionateLine, kMapM6,
     "ORDER_LINE_FRACTION", Sync::no},
    {TK_SLCTRL_OMGR_REVERTLINEFRACTION, kSetLastLine, kPosLine, kNoRule, Db::yes, token_revertLineFraction, kMapM6,
     "REVERT_ORDER_LINE_FRACTION", Sync::no},
    {TK_SLCTRL_OMGR_RESETORDERTENDER, kResetTender, kResetTender, kNoRule, Db::yes, token_resetOrderTender,
     kMapResetTender, nullptr, Sync::always},
};

// 0x01 to 0x29 make 41 rows, and 0x30 and 0x31 bring the count to 43. Only the number is checked:
// a token entered twice in place of another would still compile.
static_assert(sizeof(kTable) / sizeof(kTable[0]) == 43, "one row per order token");

}  // namespace

// The span refers to static data and stays valid for the whole run. Overrides of a context are not
// part of it.
std::span<const TabulonOrderToken> order_token_table() { return kTable; }

// The result points into the context's overrides or into kTable, nothing is copied; since dispatch
// keeps it in request.row, the overrides must outlive the request. A null context searches the
// table alone.
const TabulonOrderToken* find_order_token(const TabulonContext* context, int32_t token) {
  if (context) {
    // The first match wins, so an override hides the table's row for the same token, and an
    // earlier override hides a later one.
    for (size_t i = 0; i < context->order_override_count; ++i)
      if (context->order_overrides[i].token == token) return &context->order_overrides[i];
  }
  for (const TabulonOrderToken& row : kTable)
    if (row.token == token) return &row;
  // dispatch turns this null into reply 1, "Unknown request".
  return nullptr;
}
