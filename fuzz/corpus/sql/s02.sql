SELECT count(*), sum(k), avg(k), min(v), max(pad) FROM q; SELECT max(k) FROM q; SELECT min(rowid) FROM q;
