"""Reference server: the central Halvyn server's side of every exchange, for tests and the demo."""
