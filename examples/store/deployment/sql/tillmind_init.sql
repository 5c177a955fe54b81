-- The sample store's POS (1, 2 and 9) as a first load of the POS controller
-- stores them: no business period, no operator, pod type FC, an empty POS
-- function, user control QSR. A node laid out anew (the run command does so
-- on every start) then finds each POS's state at once.
INSERT INTO PosState (PosId, State, BusinessPeriod, OperatorId, OperatorName, OpState, PodType, PosFunction,
                      UserControlType) VALUES
  (1, 0, 0, NULL, NULL, 0, 'FC', '', 1),
  (2, 0, 0, NULL, NULL, 0, 'FC', '', 1),
  (9, 0, 0, NULL, NULL, 0, 'FC', '', 1);
