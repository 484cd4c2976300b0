SELECT (SELECT count(*) FROM q), upper(v), substr(pad, -3, 2), round(k / 3.0, 2), abs(-k), coalesce(NULL, v, k) FROM q LIMIT 3;
