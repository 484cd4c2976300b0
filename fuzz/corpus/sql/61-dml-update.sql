INSERT INTO alg VALUES(7, 'a', 3); INSERT INTO alg VALUES(8, 'b', 4); INSERT INTO alg VALUES(9, 'c', 5);
update ALG set Q=Q+1 where ID=7; EXPLAIN update ALG set Q=Q+1 where ID=7;
UPDATE alg SET id = id + 1; UPDATE OR REPLACE alg SET id = id + 1 WHERE id >= 8;
UPDATE OR REPLACE alg SET name = 'c'; UPDATE OR IGNORE alg SET name = 'a', name = 'b';
UPDATE sig SET seq = NULL; UPDATE t3 SET b = b + 1, c = c WHERE a < 5; UPDATE tmp SET y = 1;
