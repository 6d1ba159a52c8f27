// Resolving a path to its canonical absolute form, as realpath does.
#ifndef VASKOR_SYS_RESOLVEPATH_H
#define VASKOR_SYS_RESOLVEPATH_H

// Writes the canonical path of an existing file into resolved (PATH_MAX bytes) and
// returns it; null with errno set when the path cannot be resolved. Same result and
// errors as realpath.
char* ResolvePath(const char* path, char* resolved);

#endif
