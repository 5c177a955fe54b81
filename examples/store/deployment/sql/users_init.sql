-- The sample store's users. The digests were made with
-- ../users_digest.sh USERID 1357924680 PASSWORD (the sample bundle's
-- Bursar.PasswordKeyAddend); the passwords are in the README.
INSERT INTO Users (UserId, UserName, LongName, Password, PasswordValidity, Level, Status, AdmissionDate,
                   TerminationDate, BadgeNumber) VALUES
  (0, 'system', 'System', 'a7168aae0ea00a93d3e22385cc7b7c47', NULL, 9, 0, '2020-01-01', NULL, 1000),
  (1, 'ann', 'Ann Manager', '6730ea60f29ea2dafda1a52fbf30f09a', '2099-12-31 23:59:59', 3, 0, '2020-01-01', NULL,
   1001),
  (2, 'ben', 'Ben Away', '738f394783e4bc0552d63afd24c63b78', '2099-12-31 23:59:59', 1, 1, '2020-01-01', NULL, 1002),
  (3, 'cid', 'Cid Expired', '0ec5882e3e332c88e73b5751204a309d', '2020-01-01 00:00:00', 1, 0, '2020-01-01', NULL,
   1003),
  (4, 'dee', 'Dee Cashier', 'e6973833f924ae343091f2587cddbf3b', NULL, 1, 0, '2021-03-01', NULL, 1004),
  (5, 'eve', 'Eve Former', '8900f1d72000adc9a4eb6e997600c1d1', NULL, 1, 0, '2020-01-01', '2021-06-30', 1005),
  (1000000000, 'wrap', 'Wrap Around', '62e90f5a8f2b8f1a07424756af9e7f70', NULL, 2, 0, '2020-01-01', NULL, 1006);
