#include "zavo/netext/system/resolv_conf.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zavo/common/durable_file.hpp"

namespace zavo::netext::system {

namespace {

constexpr const char* kBackupName = "resolv.conf.backup";
constexpr std::size_t kResolvConfLimit = 1 << 20;

bool writeAndSync(int fd, const std::string& content) {
    return durable::writeAll(fd, content) && ::fsync(fd) == 0;
}

// Rewrites the file itself: the only way when it is a mount point.
std::optional<std::string> writeInPlace(const std::filesystem::path& path, const std::string& content, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return "cannot write " + path.string() + ": " + std::strerror(errno);
    const bool ok = writeAndSync(fd, content);
    const int saved = errno;
    ::close(fd);
    if (!ok) return "cannot write " + path.string() + ": " + std::strerror(saved);
    return std::nullopt;
}

std::optional<std::string> replaceFile(const std::filesystem::path& path, const std::string& content, mode_t mode) {
    const std::filesystem::path temporary = path.parent_path() / ("." + path.filename().string() + ".zavo-tmp");
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return writeInPlace(path, content, mode);
    const bool ok = ::fchmod(fd, mode) == 0 && writeAndSync(fd, content);
    const int saved = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(temporary.c_str());
        return "cannot write " + temporary.string() + ": " + std::strerror(saved);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int renameError = errno;
        ::unlink(temporary.c_str());
        if (renameError == EBUSY || renameError == EXDEV) return writeInPlace(path, content, mode);
        return "cannot replace " + path.string() + ": " + std::strerror(renameError);
    }
    // The rename is only durable once the directory entry is.
    return durable::syncDirectory(path.parent_path());
}

// Whose the resolver file is now. Only a file seen to hold what we wrote is
// ours; only a file seen to be something else is someone else's. A file we
// cannot look at (out of descriptors, an I/O error) is neither: deciding
// either way would lose the original for good.
enum class Holder : uint8_t { ours, someoneElse, unknown };

Holder holderOf(const std::filesystem::path& path, const std::string& written, std::string& why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Holder::someoneElse;  // removed since
        why = "cannot inspect " + path.string() + ": " + std::strerror(errno);
        return Holder::unknown;
    }
    if (!S_ISREG(st.st_mode)) return Holder::someoneElse;  // a link or whatever was put there since
    if (static_cast<std::size_t>(st.st_size) > kResolvConfLimit) return Holder::someoneElse;
    std::string current;
    switch (readSmallFile(path, current, kResolvConfLimit)) {
    case ReadResult::ok: return current == written ? Holder::ours : Holder::someoneElse;
    case ReadResult::absent: return Holder::someoneElse;
    case ReadResult::unreadable: break;
    }
    why = "cannot read " + path.string() + ": " + std::strerror(errno);
    return Holder::unknown;
}

}  // namespace

bool isMountPoint(const std::filesystem::path& path) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // The fifth field is the mount point, with spaces and the like as \ooo.
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        std::string decoded;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size()) {
                decoded += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
                i += 3;
            } else {
                decoded += field[i];
            }
        }
        if (decoded == path.string()) return true;
    }
    return false;
}

std::string managedResolvConf(const std::vector<IPAddress>& servers) {
    std::string out = "# Written by zavo-packet-tunnel while a tunnel is up; the previous file returns when it stops.\n";
    for (const auto& server : servers) out += "nameserver " + server.text() + "\n";
    return out;
}

std::optional<RecordedResolvConf> captureResolvConf(const std::filesystem::path& path,
                                                   const std::filesystem::path& stateDirectory,
                                                   const std::string& content, std::string& error) {
    RecordedResolvConf record;
    record.path = path.string();
    record.written = content;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = "cannot inspect " + path.string() + ": " + std::strerror(errno);
            return std::nullopt;
        }
        record.original = RecordedResolvConf::Original::absent;
        return record;
    }
    if (S_ISLNK(st.st_mode)) {
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
            error = "cannot read the link " + path.string();
            return std::nullopt;
        }
        target.resize(static_cast<std::size_t>(n));
        record.original = RecordedResolvConf::Original::symlink;
        record.symlinkTarget = target;
        return record;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path.string() + " is neither a file nor a link";
        return std::nullopt;
    }
    std::string original;
    if (readSmallFile(path, original, kResolvConfLimit) != ReadResult::ok) {
        error = "cannot read " + path.string();
        return std::nullopt;
    }
    if (original == content) {
        // Our own content, left by a run that could not restore it: backing
        // it up would make it permanent.
        error = path.string() + " already holds a tunnel's servers; restore it first";
        return std::nullopt;
    }
    if (auto failed = writeFileAtomically(stateDirectory, kBackupName, original)) {
        error = *failed;
        return std::nullopt;
    }
    record.original = RecordedResolvConf::Original::file;
    record.mode = st.st_mode & 07777;
    record.backupFile = kBackupName;
    return record;
}

std::optional<std::string> writeManagedResolvConf(const RecordedResolvConf& record) {
    return replaceFile(record.path, record.written, 0644);
}

std::optional<std::string> restoreResolvConf(const RecordedResolvConf& record,
                                             const std::filesystem::path& stateDirectory) {
    const std::filesystem::path path = record.path;
    std::string why;
    const Holder holder = holderOf(path, record.written, why);
    // The record and the backup stay for the next try.
    if (holder == Holder::unknown) return why;
    std::optional<std::string> failure;
    if (holder == Holder::ours) {
        switch (record.original) {
        case RecordedResolvConf::Original::absent:
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                failure = "cannot remove " + path.string() + ": " + std::strerror(errno);
            }
            break;
        case RecordedResolvConf::Original::file: {
            std::string backup;
            if (readSmallFile(stateDirectory / record.backupFile, backup, kResolvConfLimit) != ReadResult::ok) {
                // Without the backup the file stays as it is and the record keeps naming it.
                return "the backup of " + path.string() + " is missing";
            }
            failure = replaceFile(path, backup, static_cast<mode_t>(record.mode));
            break;
        }
        case RecordedResolvConf::Original::symlink: {
            const std::filesystem::path temporary = path.parent_path() / ("." + path.filename().string() + ".zavo-tmp");
            ::unlink(temporary.c_str());
            if (::symlink(record.symlinkTarget.c_str(), temporary.c_str()) != 0 ||
                ::rename(temporary.c_str(), path.c_str()) != 0) {
                failure = "cannot restore the link " + path.string() + ": " + std::strerror(errno);
                ::unlink(temporary.c_str());
            } else {
                failure = durable::syncDirectory(path.parent_path());
            }
            break;
        }
        }
    }
    if (failure) return failure;
    if (!record.backupFile.empty()) return removeFileDurably(stateDirectory, record.backupFile);
    return std::nullopt;
}

bool adoptRewrittenResolvConf(RecordedResolvConf& record, const std::filesystem::path& stateDirectory, std::string& error) {
    const std::filesystem::path path = record.path;
    std::string why;
    if (holderOf(path, record.written, why) != Holder::someoneElse) return false;
    // What they wrote is what the system wants without the tunnel: it is
    // the original from now on, kept before ours goes back in.
    RecordedResolvConf updated = record;
    auto captured = captureResolvConf(path, stateDirectory, record.written, error);
    if (!captured) return false;
    updated.original = captured->original;
    updated.symlinkTarget = captured->symlinkTarget;
    updated.mode = captured->mode;
    if (updated.original != RecordedResolvConf::Original::file && !record.backupFile.empty()) {
        removeFileDurably(stateDirectory, record.backupFile);
    }
    updated.backupFile = captured->backupFile;
    record = updated;
    return true;
}

namespace {
// A whole write, not each piece of it: a file read between a writer's
// truncate and its last write would be taken for what it wrote.
constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
}  // namespace

ResolvConfWatch::ResolvConfWatch(std::filesystem::path path, std::function<bool()> changed)
    : path_(std::move(path)), changed_(std::move(changed)) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ < 0 || stop_ < 0) return;  // nothing watched: the tunnel still works
    ::inotify_add_watch(inotify_, path_.parent_path().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE);
    // The file itself too: a bind-mounted file changes where its directory
    // here sees nothing.
    ::inotify_add_watch(inotify_, path_.c_str(), kFileEvents);
    thread_ = std::thread([this] { run(); });
}

ResolvConfWatch::~ResolvConfWatch() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (stop_ >= 0) ::close(stop_);
}

void ResolvConfWatch::run() {
    bool pending = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{stop_, POLLIN, 0}, {inotify_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, pending ? 50 : -1);
        if (ready < 0 && errno != EINTR) return;
        if (ready < 0) continue;
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) {
            ssize_t n = 0;
            while ((n = ::read(inotify_, buffer, sizeof buffer)) > 0) {
                for (char* at = buffer; at < buffer + n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(at);
                    const bool aboutTheFile = event->len == 0 || path_.filename() == event->name;
                    pending = pending || aboutTheFile;
                    at += sizeof(inotify_event) + event->len;
                }
            }
            // A file replaced by rename is a new inode: watch that one.
            ::inotify_add_watch(inotify_, path_.c_str(), kFileEvents);
            continue;  // act once the writer has been quiet for a moment
        }
        if (pending && changed_()) pending = false;
    }
}

}  // namespace zavo::netext::system
