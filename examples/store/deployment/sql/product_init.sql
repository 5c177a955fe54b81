-- The sample catalogue: a burger with modifiers and an optional sauce slot,
-- fries in three sizes, nuggets in two sizes with an optional sauce slot,
-- three drinks, a meal combo with two option slots,
-- food and drinks in two tax rates, three discounts (one listed exempt in
-- the discount database), cash and card tenders.
INSERT INTO Product (ProductCode, ProductName, ProductType, ProductPriority, Tags) VALUES
  (1001, 'House Burger', 'TYPE_ITEM', 10, '["burger","beef"]'),
  (1100, 'Fries', 'TYPE_ITEM', 20, '["side"]'),
  (1101, 'Small Fries', 'TYPE_ITEM', 20, '["side"]'),
  (1102, 'Medium Fries', 'TYPE_ITEM', 20, '["side"]'),
  (1103, 'Large Fries', 'TYPE_ITEM', 20, '["side"]'),
  (1200, 'Nuggets', 'TYPE_ITEM', 20, '["chicken"]'),
  (1201, 'Nuggets 6', 'TYPE_ITEM', 20, '["chicken"]'),
  (1202, 'Nuggets 9', 'TYPE_ITEM', 20, '["chicken"]'),
  (2001, 'Cheese', 'TYPE_MODIFIER', 50, '["ingredient"]'),
  (2002, 'Onion', 'TYPE_MODIFIER', 50, '["ingredient"]'),
  (2003, 'Bacon', 'TYPE_MODIFIER', 50, '["ingredient"]'),
  (3001, 'Burger Meal', 'TYPE_COMBO', 5, '["meal","burger"]'),
  (5001, 'Lemon Soda', 'TYPE_ITEM', 30, '["drink","cold"]'),
  (5002, 'Orange Juice', 'TYPE_ITEM', 30, '["drink","cold","juice"]'),
  (5003, 'Still Water', 'TYPE_ITEM', 30, '["drink"]'),
  (6001, 'Ketchup', 'TYPE_ITEM', 60, '["sauce"]'),
  (6002, 'Mayonnaise', 'TYPE_ITEM', 60, '["sauce"]'),
  (8001, 'Meal Side', 'TYPE_OPTION', 0, '[]'),
  (8002, 'Meal Drink', 'TYPE_OPTION', 0, '[]'),
  (8003, 'Sauce', 'TYPE_OPTION', 0, '[]');

INSERT INTO ProductPart (ProductCode, PartCode, PartType, DefaultQty, MinQty, MaxQty, IncludedQty, ModifierLabel, Plain, SortOrder) VALUES
  (1001, 2001, 'MODIFIER', 1, 0, 2, 1, 'Cheese', 0, 1),
  (1001, 2002, 'MODIFIER', 1, 0, 1, 1, 'Onion', 0, 2),
  (1001, 2003, 'MODIFIER', 0, 0, 2, 0, 'Bacon', 0, 3),
  (1001, 8003, 'OPTION', 0, 0, 2, 0, NULL, 0, 4),
  (1201, 8003, 'OPTION', 0, 0, 2, 0, NULL, 0, 1),
  (1202, 8003, 'OPTION', 0, 0, 2, 0, NULL, 0, 1),
  (3001, 1001, 'INCLUDED', 1, 1, 1, 1, NULL, 0, 1),
  (3001, 8001, 'OPTION', 1, 1, 1, 0, NULL, 0, 2),
  (3001, 8002, 'OPTION', 1, 1, 1, 0, NULL, 0, 3);

INSERT INTO OptionSolution (OptionCode, ProductCode, UnitQty, IsDefault, Category, SortOrder) VALUES
  (8001, 1101, 1, 1, 'side', 1), (8001, 1102, 1, 0, 'side', 2), (8001, 1103, 1, 0, 'side', 3),
  (8002, 5001, 1, 1, 'drink', 1), (8002, 5002, 1, 0, 'drink', 2), (8002, 5003, 1, 0, 'drink', 3),
  (8003, 6001, 1, 0, 'sauce', 1), (8003, 6002, 1, 0, 'sauce', 2);

INSERT INTO PriceList (PriceListId, Description) VALUES ('1', 'Store'), ('2', 'Delivery');

INSERT INTO Price (PriceListId, ProductCode, Context, UnitPrice, AddedUnitPrice, SubUnitPrice) VALUES
  ('1', 1001, 0, '6.50', '0.00', '0.00'), ('1', 1101, 0, '1.90', '0.00', '0.00'),
  ('1', 1102, 0, '2.40', '0.00', '0.00'), ('1', 1103, 0, '2.90', '0.00', '0.00'),
  ('1', 1201, 0, '3.90', '0.00', '0.00'), ('1', 1202, 0, '5.20', '0.00', '0.00'),
  ('1', 2001, 0, '0.00', '0.50', '0.00'), ('1', 2002, 0, '0.00', '0.30', '0.00'),
  ('1', 2003, 0, '0.00', '0.80', '0.00'), ('1', 3001, 0, '8.90', '0.00', '0.00'),
  ('1', 5001, 0, '2.20', '0.00', '0.00'), ('1', 5002, 0, '2.80', '0.00', '0.00'),
  ('1', 5003, 0, '1.50', '0.00', '0.00'), ('1', 6001, 0, '0.20', '0.00', '0.00'),
  ('1', 6002, 0, '0.20', '0.00', '0.00'),
  ('1', 1001, 3001, '0.00', '0.00', '0.00'),
  ('1', 1101, 8001, '0.00', '0.00', '0.00'), ('1', 1102, 8001, '0.50', '0.00', '0.00'),
  ('1', 1103, 8001, '1.00', '0.00', '0.00'), ('1', 5001, 8002, '0.00', '0.00', '0.00'),
  ('1', 5002, 8002, '0.40', '0.00', '0.00'), ('1', 5003, 8002, '0.00', '0.00', '0.00'),
  ('2', 1001, 0, '7.20', '0.00', '0.00'), ('2', 3001, 0, '9.60', '0.00', '0.00');

INSERT INTO Menu (MenuId, MenuName) VALUES (1, 'Main'), (2, 'Drinks');
INSERT INTO MenuItem (MenuId, Section, ProductCode, SortOrder) VALUES
  (1, 'Burgers', 1001, 1), (1, 'Burgers', 3001, 2), (1, 'Sides', 1101, 3), (1, 'Sides', 1102, 4),
  (1, 'Sides', 1103, 5), (1, 'Drinks', 5001, 6), (1, 'Drinks', 5002, 7), (1, 'Drinks', 5003, 8),
  (2, 'Drinks', 5001, 1), (2, 'Drinks', 5002, 2), (2, 'Drinks', 5003, 3);

INSERT INTO ProductDimension (GroupCode, ProductCode, DimChar, DimDescr, SortOrder) VALUES
  (1100, 1101, 'S', 'Small', 1), (1100, 1102, 'M', 'Medium', 2), (1100, 1103, 'L', 'Large', 3),
  (1200, 1201, 'S', 'Six', 1), (1200, 1202, 'L', 'Nine', 2);

INSERT INTO ExtraModifierSet (ModifierSetId, ProductCode, MinQty, MaxQty) VALUES (1, 1001, 0, 3), (2, 3001, 0, 3);
INSERT INTO ExtraModifierGroup (GroupId, ModifierSetId, GroupType, MinQty, MaxQty, SortWeight) VALUES
  (10, 1, 'ADD', 0, 3, 1), (11, 1, 'REMOVE', 0, 2, 2), (20, 2, 'ADD', 0, 3, 1);
INSERT INTO ExtraModifierItem (GroupId, ProductCode, BuildQty, ComboOnly, SortOrder) VALUES
  (10, 2001, 1, 0, 1), (10, 2003, 1, 0, 2), (11, 2002, 1, 0, 1), (20, 2001, 1, 0, 1), (20, 2003, 1, 1, 2);
INSERT INTO ExtraModifierVariation (ProductCode, VariationType, VariationCode, Description) VALUES
  (2001, 'LIGHT', 2001, 'Light cheese'), (2001, 'EXTRA', 2001, 'Extra cheese'), (2003, 'EXTRA', 2003, 'Extra bacon');

INSERT INTO CustomParameter (ProductCode, ParamId, ParamValue) VALUES
  (1001, 'calories', '640'), (1001, 'kitchen', 'grill'), (1101, 'kitchen', 'fryer'),
  (3001, 'kitchen', 'grill'), (5001, 'kitchen', 'bar'), (5002, 'kitchen', 'bar');

INSERT INTO Discount (DiscountId, Description, Script, ExtraParameters, Kind, Value) VALUES
  (901, 'Staff meal', 'percent', '{"percent":"50"}', 'PERCENT', '50'),
  (902, 'Loyalty reward', 'amount', '{"amount":"1.00"}', 'AMOUNT', '1.00'),
  (903, 'Manager courtesy', 'amount', '{"amount":"0.50"}', 'AMOUNT', '0.50');

INSERT INTO Tender (TenderId, TenderType, Description, ElectronicType, GivesChange, TakesTip) VALUES
  (1, 0, 'Cash', NULL, 1, 0), (2, 1, 'Card', 'CARD', 0, 1);

INSERT INTO TaxRule (TaxRuleId, Description, TaxIndex, TaxRate, TaxIncluded, ExemptCode) VALUES
  (1, 'Food', 'A', '10.00', 1, 'EXPORT'), (2, 'Drinks', 'B', '20.00', 1, 'EXPORT');

INSERT INTO ProductTax (MatchItemId, TaxRuleId) VALUES
  ('1001', 1), ('1100', 1), ('1101', 1), ('1102', 1), ('1103', 1), ('1201', 1), ('1202', 1), ('2001', 1),
  ('2002', 1), ('2003', 1),
  ('3001', 1), ('6001', 1), ('6002', 1), ('5001', 2), ('5002', 2), ('5003', 2);
