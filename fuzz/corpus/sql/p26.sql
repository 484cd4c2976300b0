UPDATE OR ROLLBACK t SET a = a + 1, b = 'x' WHERE c IN (1, 2)
