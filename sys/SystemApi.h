// Root of the class tree: every system call of the device and OSD classes goes
// through one of these operations, so a derived class (or a test double) can
// replace any single one by overriding it.
#ifndef VASKOR_SYS_SYSTEMAPI_H
#define VASKOR_SYS_SYSTEMAPI_H

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <istream>
#include <string>

class SystemApi {
public:
    virtual ~SystemApi() = default;

    virtual int Open(const char* path, int flags, int mode);
    virtual int Ioctl(int fd, unsigned long request, int value);
    virtual int IoctlPtr(int fd, unsigned long request, void* record);
    virtual int Close(int fd);
    virtual char* RealPath(const char* path, char* resolved);
    virtual int Access(const char* path, int mode);
    virtual DIR* OpenDir(const char* path);
    virtual struct dirent* ReadDir(DIR* dir);
    virtual int CloseDir(DIR* dir);
    virtual ssize_t Read(int fd, void* buf, int size);
    virtual ssize_t Write(int fd, const void* buf, int size);
    virtual ssize_t ReadLink(const char* path, char* buf, int size);
    virtual char* Fgets(char* buf, int size, FILE* stream);
    virtual int Pclose(FILE* stream);
    virtual std::istream& GetLine(std::istream& in, std::string& line);
    virtual FILE* Popen(const char* command, const char* mode);
};

#endif
