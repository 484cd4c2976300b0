þdrop table alg
create table alg(name, id integer primary key, q)
insert into alg(id, name, q) values(7, 'x', 1)
update alg set q=q+1 where id=7
select * from alg