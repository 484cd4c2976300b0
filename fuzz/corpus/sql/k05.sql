þcreate view v as select id, q from alg where q > 0
select * from v
drop view v
create table v(a)
insert into v select q from alg
select * from v
drop table v