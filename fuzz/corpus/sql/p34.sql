;;; -- only empty statements and a comment
