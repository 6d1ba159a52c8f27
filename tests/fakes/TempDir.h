// A temporary directory for tests.
#ifndef VASKOR_TESTS_FAKES_TEMPDIR_H
#define VASKOR_TESTS_FAKES_TEMPDIR_H

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

// A directory under /tmp that is removed with everything in it at the end of the test.
// mkdtemp fills in letters and digits only, so the guarded file access accepts paths
// made from it; it is readable by the unprivileged users tests lower themselves to.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/vaskortestXXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = tmpl;
        ::chmod(path_.c_str(), 0755);
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // The path with a trailing '/', as the inventory takes its base path.
    std::string Base() const { return path_ + "/"; }
    std::string At(const std::string& rel) const { return path_ + "/" + rel; }

    void MakeDir(const std::string& rel) const { std::filesystem::create_directories(At(rel)); }
    void WriteFile(const std::string& rel, const std::string& content) const
    {
        std::filesystem::create_directories(std::filesystem::path(At(rel)).parent_path());
        std::ofstream out(At(rel), std::ios::binary | std::ios::trunc);
        out << content;
    }
    void Symlink(const std::string& rel, const std::string& target) const
    {
        std::error_code ec;
        std::filesystem::remove(At(rel), ec);
        if (::symlink(target.c_str(), At(rel).c_str()) != 0) {
            throw std::runtime_error("symlink failed");
        }
    }
    void Remove(const std::string& rel) const
    {
        std::error_code ec;
        std::filesystem::remove_all(At(rel), ec);
    }

private:
    std::string path_;
};

#endif
