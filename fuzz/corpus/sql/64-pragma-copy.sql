PRAGMA cache_size; PRAGMA cache_size = -50; PRAGMA synchronous = off; PRAGMA default_cache_size = 99;
PRAGMA default_synchronous; PRAGMA default_synchronous = no; PRAGMA 'count_changes' = maybe;
PRAGMA table_info(alg); PRAGMA index_list(sig); PRAGMA index_info(sigid); PRAGMA integrity_check;
PRAGMA table_info('nosuch'); PRAGMA full_column_names = 1; PRAGMA empty_result_callbacks = yes;
PRAGMA result_set_details = on; PRAGMA cache_size = 99999999999999999999; PRAGMA cache_size = -x;
COPY alg FROM 'nosuch.txt'; COPY OR IGNORE sig FROM 'stdin' USING DELIMITERS '|'; VACUUM; VACUUM alg;
