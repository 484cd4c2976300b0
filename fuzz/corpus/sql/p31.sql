PRAGMA cache_size = 100; PRAGMA cache_size = -5; PRAGMA x = ON; PRAGMA table_info(t); PRAGMA y
