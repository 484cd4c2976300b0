SELECT a & b | c << 2 >> 1, a <= b, a >= b, a < b, a > b, a == b, a != b FROM t
