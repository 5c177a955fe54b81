/*
 * The sample order of the calculators' tests over the sample deployment
 * (examples/store/deployment): a burger with cheese and two discounts, one
 * of them exempt (903), and a soda, 9.20 in all; and what the discount
 * calculation answers for it there.
 */
#ifndef CALC_TEST_SAMPLE_ORDER_H
#define CALC_TEST_SAMPLE_ORDER_H

#include <string>

namespace calc_test {

inline std::string event(const char* subject, const std::string& order, const char* type = nullptr) {
  return std::string("<Event subject=\"") + subject + "\" type=\"" + (type ? type : subject) +
         "\" persistence=\"Persistence\">" + order + "</Event>";
}

inline const std::string kOrder =
    R"(<Order posId="9" orderId="9001" businessPeriod="20240510" totalAmount="9.20" stateId="1">)"
    R"(<SaleLine lineNumber="1" level="0" itemId="1001" partCode="1001" multipliedQty="1" qty="1" itemPrice="6.50")"
    R"( itemDiscount="0.00" discountsApplied="902:1.00,903:0.50"/>)"
    R"(<SaleLine lineNumber="1" level="1" itemId="1001.1001" partCode="2001" multipliedQty="1" qty="1")"
    R"( itemPrice="0.50"/>)"
    R"(<SaleLine lineNumber="2" level="0" itemId="5001" partCode="5001" multipliedQty="1" qty="1" itemPrice="2.20"/>)"
    "</Order>";

inline const std::string kDiscountAnswer =
    R"(<Order posId="9" orderId="9001" businessPeriod="20240510" totalAmount="9.20" stateId="1")"
    R"( discountTotal="1.00" totalAmountAD="8.20">)"
    // 903 is exempt: not in the table, not off the price
    R"(<SaleLine lineNumber="1" level="0" itemId="1001" partCode="1001" multipliedQty="1" qty="1")"
    R"( itemPrice="6.50" itemDiscount="1.00" discountsApplied="902:1.00" itemPriceAD="5.50"/>)"
    R"(<SaleLine lineNumber="1" level="1" itemId="1001.1001" partCode="2001" multipliedQty="1" qty="1")"
    R"( itemPrice="0.50" itemDiscount="0.00" itemPriceAD="0.50"/>)"
    R"(<SaleLine lineNumber="2" level="0" itemId="5001" partCode="5001" multipliedQty="1" qty="1")"
    R"( itemPrice="2.20" itemDiscount="0.00" itemPriceAD="2.20"/>)"
    "</Order>";

}  // namespace calc_test

#endif
