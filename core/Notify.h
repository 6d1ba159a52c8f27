// The service manager's readiness protocol: one datagram, "READY=1", to the socket
// that $NOTIFY_SOCKET names. A unit of Type=notify counts the daemon as started
// only then, so units ordered after it wait for its first pass to have given
// every bcache device its turn. Outside a
// service manager the variable is not set and nothing is sent.
#ifndef VASKOR_CORE_NOTIFY_H
#define VASKOR_CORE_NOTIFY_H

#include <string>

constexpr const char* kNotifySocketVariable = "NOTIFY_SOCKET";

// Sends state (e.g. "READY=1") to the socket at socketPath: a file system path, or
// an abstract name written with a leading '@'. An empty path sends nothing. True
// when sent or nothing was to be sent; a failure is logged.
bool NotifyServiceManagerAt(const std::string& socketPath, const std::string& state);

// The same to the socket $NOTIFY_SOCKET names.
bool NotifyServiceManager(const std::string& state);

// "READY=1" the first time it is called in the process, nothing afterwards.
void NotifyReadyOnce();

#endif
