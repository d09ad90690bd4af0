// The crash-safe replacement of the configuration file that /sync performs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>

#include "control/control.hpp"
#include "velmora/text.hpp"

namespace velmora {
namespace {

// Follows symbolic links so the rename lands on the real file and the link stays.
Result<std::string> resolve_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return path;  // a new file
            return fail(system_error_text(errno));
        }
        if (!S_ISLNK(st.st_mode)) return path;
        std::array<char, PATH_MAX> target{};
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
        if (n < 0) return fail(system_error_text(errno));
        std::filesystem::path next(std::string(target.data(), static_cast<std::size_t>(n)));
        if (next.is_relative()) next = std::filesystem::path(path).parent_path() / next;
        path = next.string();
    }
    return fail(system_error_text(ELOOP));
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error_text(errno));
        }
        if (n == 0) return fail("failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string temporary_name(const std::string& target) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::filesystem::path p(target);
    std::string name = "." + p.filename().string() + fmt::format(".{:016x}.tmp", random());
    return (p.parent_path() / name).string();
}

// What a plain save does: truncate, write, and flush, on the file itself.
// Only taken when the replacement cannot be made as it should, so a crash
// part-way here can leave the file short, as it would with any plain save.
Status write_in_place(const std::string& path, std::string_view contents) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(system_error_text(errno));
    if (auto written = write_all(fd, contents); !written) {
        ::close(fd);
        return written;
    }
    if (::fsync(fd) != 0) {
        int error_number = errno;
        ::close(fd);
        return fail(system_error_text(error_number));
    }
    ::close(fd);
    return {};
}

// A service may own its configuration file without owning the directory
// (a root-owned /etc) or without the right to give a new file the old one's
// owner. Such a failure says nothing about whether the file itself can be
// written.
bool lacks_right(int error_number) { return error_number == EACCES || error_number == EPERM; }

}  // namespace

Status replace_file_contents(const std::string& path, std::string_view contents) {
    auto target = resolve_links(path);
    if (!target) return fail(target.error());

    struct stat existing{};
    bool exists = ::stat(target->c_str(), &existing) == 0;

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = temporary_name(*target);
        // 0666 here leaves the umask to shape a new file's mode, as for any created file.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            if (lacks_right(errno)) return write_in_place(*target, contents);
            return fail(system_error_text(errno));
        }
    }
    if (fd < 0) return fail(system_error_text(EEXIST));

    auto abandon = [&](int error_number) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(system_error_text(error_number));
    };

    if (exists) {
        if (::fchmod(fd, existing.st_mode & 07777) != 0) return abandon(errno);
        struct stat created{};
        if (::fstat(fd, &created) != 0) return abandon(errno);
        if ((created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) &&
            ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
            if (!lacks_right(errno)) return abandon(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return write_in_place(*target, contents);
        }
        // fchown may clear set-id bits; put the mode back.
        if (::fchmod(fd, existing.st_mode & 07777) != 0) return abandon(errno);
        // Without the right to set them, set-id bits are dropped silently:
        // a renamed file would then not carry the old one's mode.
        if (::fstat(fd, &created) != 0) return abandon(errno);
        if ((created.st_mode & 07777) != (existing.st_mode & 07777)) {
            ::close(fd);
            ::unlink(temp.c_str());
            return write_in_place(*target, contents);
        }
    }
    if (auto written = write_all(fd, contents); !written) {
        ::close(fd);
        ::unlink(temp.c_str());
        return written;
    }
    // Flushed before the rename, so a crash leaves either the old or the new text, never an empty file.
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int error_number = errno;
        ::unlink(temp.c_str());
        return fail(system_error_text(error_number));
    }
    if (::rename(temp.c_str(), target->c_str()) != 0) {
        int error_number = errno;
        ::unlink(temp.c_str());
        return fail(system_error_text(error_number));
    }
    return {};
}

}  // namespace velmora
