SELECT f(), f(a,,b), count(*), max(a, b), 1.5e3, .5, 1., 'it''s', "quoted", [bracket name]
