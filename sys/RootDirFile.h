// A file that root writes into a directory that only root may change, such as
// node exporter's textfile directory, whose parent belongs to another user who
// could otherwise swap the directory or plant links in it.
#ifndef VASKOR_SYS_ROOTDIRFILE_H
#define VASKOR_SYS_ROOTDIRFILE_H

#include <sys/types.h>

#include <string>

// Splits an absolute path into its directory and its last name, which must be a
// plain name (not empty, not hidden): false otherwise.
bool SplitFilePath(const std::string& path, std::string& dir, std::string& name);

// Opens the absolute directory path dir one name at a time from "/", following no
// link on the way, and keeps it only when root owns it and neither its group nor
// others may write it (a sticky bit does not do: whoever may add a file there can
// feed the reader of the directory). A descriptor, or -1 (logged).
int OpenRootOnlyDir(const std::string& dir);

// Replaces name in the directory dirFd (shown in messages as dir) by a file holding
// text with the given mode: a new temporary file beside it (never followed, never
// an existing one), its mode set on the descriptor, written, synced and renamed over
// name, then the directory synced. A reader sees the old file or the new one, never
// a part. kResultOk, or kResultFailed (logged) with the temporary file removed.
int ReplaceFileAt(int dirFd, const std::string& dir, const std::string& name, const std::string& text, mode_t mode);

// Writes text over the regular file name in dirFd in place, for when no new file
// can take its place (a full file system): the file's old bytes are overwritten
// with text and then fill bytes, in one write, so that it never grows and needs
// no block it does not already hold, and is then cut to text's length and synced.
// Refused when the file is shorter than text, not a regular file or has another
// link. kResultOk, or kResultFailed (logged) with the file as it was or partly
// overwritten.
int OverwriteFileAt(int dirFd, const std::string& dir, const std::string& name, const std::string& text, char fill);

#endif
