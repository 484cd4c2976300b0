þcreate temp table alg(x)
insert into alg values(1)
select * from alg
drop table alg
select * from alg
copy alg from 'nofile'
vacuum