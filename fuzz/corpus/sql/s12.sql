EXPLAIN SELECT k FROM q WHERE k = 3 AND rowid < 10 ORDER BY v; SELECT count(*) FROM q WHERE count(*) > 1;
