CREATE VIEW qv AS SELECT k, v FROM q WHERE k > 0; SELECT * FROM qv ORDER BY k; SELECT count(*) FROM qv, q WHERE qv.k = q.k; DROP VIEW qv;
