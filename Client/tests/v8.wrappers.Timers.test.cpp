// v8.wrappers.Timers.test.cpp - the script timers over a pump loop like the runner's (tests follow).
