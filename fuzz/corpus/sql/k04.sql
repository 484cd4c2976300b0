þpragma count_changes = on
delete from tmp where x = 1
insert into tmp values(1, 2)
pragma count_changes = off
pragma full_column_names = on
select * from tmp, alg
pragma empty_result_callbacks = on
select * from tmp where x > 9