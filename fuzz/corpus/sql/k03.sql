þbegin
insert into t3 values(1,2,3)
update t3 set a = a + 1
rollback
insert into t3 values(1,2,4)
select * from t3 order by a