SELECT [unterminated
