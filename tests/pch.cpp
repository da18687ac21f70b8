// Compiles the precompiled header that every test target shares; nothing of its own.
