// Tenders and discounts through the component.
#include <gtest/gtest.h>

#include "order_ops.h"
