SELECT CASE WHEN k > 10 THEN 'big' WHEN k < 0 THEN 'neg' ELSE k END, k << 2, ~k, -k, k || v FROM q WHERE rowid > 40;
