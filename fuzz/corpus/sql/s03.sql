SELECT k % 5, count(*) FROM q GROUP BY k % 5 HAVING count(*) > 2 ORDER BY 2 - 0;
