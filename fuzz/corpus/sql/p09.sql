SELECT CASE WHEN a < 0 THEN -a ELSE +a END, ~b, a % 3, a / 2, a * 2, a - 1, a || 'x' FROM t
