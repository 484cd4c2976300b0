SELECT DISTINCT a, b AS x, t.* FROM t, u AS v WHERE a = 1 AND b <> 2 OR NOT c
