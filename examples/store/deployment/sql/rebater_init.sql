-- The manager courtesy is kept on the order but does not lower its prices.
INSERT INTO ExemptionDiscounts (DiscountId) VALUES (903);
