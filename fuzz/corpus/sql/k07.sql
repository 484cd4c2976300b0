şbegin on conflict replace
insert into alg values(2, 'b', 0)
insert into alg values(2, 'c', 1)
update or rollback alg set id = 2 where id = 3
commit
select a, count(*) from t3 group by a having count(*) > 0 order by 1