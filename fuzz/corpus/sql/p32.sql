SELECT abort, asc, begin, cluster, conflict, copy, delimiters, desc, end, explain, fail FROM temp
