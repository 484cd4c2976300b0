þupdate alg set q=q+1 where id=1
insert into alg values(1,'a',0)
select  id,val,seq from sig order by id,seq;
insert into sig values(1, 5, 1)
select count(*) from sig where id=1
update alg set q=q+1 where id=1