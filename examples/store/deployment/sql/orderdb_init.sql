-- Seed rows of the order database: the order states, order types and sale
-- types the sale control component names.
INSERT INTO OrderState (StateId, StateDescr) VALUES
  (0, 'UNDEFINED'), (1, 'IN_PROGRESS'), (2, 'STORED'), (3, 'TOTALED'), (4, 'VOIDED'),
  (5, 'PAID'), (6, 'RECALLED'), (7, 'SYSTEM_VOIDED'), (8, 'ABANDONED');
INSERT INTO OrderType (TypeId, TypeDescr) VALUES (0, 'SALE'), (1, 'REFUND'), (2, 'WASTE'), (3, 'SKIPCAR');
INSERT INTO SaleType (TypeId, TypeDescr) VALUES (0, 'EAT_IN'), (1, 'TAKE_OUT'), (2, 'DELIVERY');
