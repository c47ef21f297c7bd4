"""Real models run with the library."""
