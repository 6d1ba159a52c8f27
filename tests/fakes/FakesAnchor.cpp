// Keeps the fixtures library non-empty.
