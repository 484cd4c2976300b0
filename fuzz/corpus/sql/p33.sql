SELECT ignore, key, offset, pragma, replace, temp, vacuum, view FROM t AS cluster
