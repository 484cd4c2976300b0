þselect * from q order by k
create index qv on q(v)
select k, v from q where v > 'row 3' order by k
drop index qv
select max(k), min(pad) from q
delete from q where k < 0