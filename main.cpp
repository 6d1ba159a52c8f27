/*
 * Runs the daemon through DaemonMain, whose return value becomes the process's exit status.
 */
#include "MainLoop.h"

int main() { return DaemonMain(); }
