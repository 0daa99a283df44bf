// v8.wrappers.OS.test.cpp - programs started by scripts through "OS" (tests follow).
