SELECT x LIKE 'a%', y NOT LIKE '_b', z GLOB '*.c', w NOT GLOB '[a-z]' FROM t
