SELECT a.k, b.v FROM q AS a, q b WHERE a.k = b.k + 1 AND b.v LIKE 'row 1%';
