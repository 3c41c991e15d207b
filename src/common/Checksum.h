#pragma once
// MD5 checksums of files, the process-wide cache of checksums already taken,
// and the small worker pool that fills it while an upload goes on.
#include "common/Error.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantorell {

// Size of the read buffer of a checksum.
constexpr size_t MD5BufferSize = 1048576;

// A file that cannot be checksummed: missing, unreadable, vanished.
class ChecksumError : public VantorellError {
public:
    // `reason` is the short cause for others to read; empty means the errno's text.
    ChecksumError(const std::string &message, const std::string &path, int error, std::string reason = {});
    const char *typeName() const override { return "ChecksumError"; }
    int error() const { return error_; }  // the errno; 0 for a file that is not a regular one
    const std::string &reason() const { return reason_; }

private:
    int error_;
    std::string reason_;
};

// Opens a regular file (links followed) for reading and returns its
// descriptor. A pipe, socket or device is refused before anything reads it:
// opening a named pipe would wait for a writer forever and /dev/zero never
// ends. Throws ChecksumError.
int openRegularFile(const std::string &path);

// MD5 of the whole file as 32 lower-case hex digits. Reads in pieces of the
// buffer's size; without a buffer a new 1 MiB one is used for the call.
// Read failures throw ChecksumError.
std::string md5sum(const std::string &path);
std::string md5sum(const std::string &path, std::vector<unsigned char> &buffer);

// What a cached checksum is trusted by: size in bytes and modification time
// in seconds. Both must be identical for the checksum to be reused.
struct Corroboration {
    long long size = 0;
    double mtime = 0;
    bool operator==(const Corroboration &o) const { return size == o.size && mtime == o.mtime; }
    bool operator!=(const Corroboration &o) const { return !(*this == o); }
};

// Reads the file's corroboration; throws ChecksumError when it cannot or
// when the path is not a regular file.
Corroboration corroboration(const std::string &path);

struct MD5File {
    std::string path;
    Corroboration corroboration;
    std::string checksum;
};

// Checksums remembered per path for the life of the process.
class MD5Cache {
public:
    // Stores the entry unless the path already has one.
    void add(const std::string &path, const std::string &checksum, const Corroboration &corroboration);
    // The stored checksum when the corroboration matches. A stale entry is
    // dropped and the result is absent.
    std::optional<std::string> get(const std::string &path, const Corroboration &corroboration);
    // Forgets the path, so its checksum is taken afresh next time.
    void remove(const std::string &path);
    size_t size() const;
    // The stored entry as is, without the corroboration check.
    std::optional<MD5File> entry(const std::string &path) const;

private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, MD5File> files_;
};

// Worker threads that checksum queued paths through a cache. Each worker
// owns one 1 MiB buffer, reused for every file.
class MD5CacheThreadPool {
public:
    using Result = std::pair<std::string, std::optional<std::string>>;

    MD5CacheThreadPool(MD5Cache &cache, int workers);
    // Closes the pool; a file still being read is abandoned, so the owner
    // is never held up by a large file.
    ~MD5CacheThreadPool();
    MD5CacheThreadPool(const MD5CacheThreadPool &) = delete;
    MD5CacheThreadPool &operator=(const MD5CacheThreadPool &) = delete;

    // Queues paths for checksumming, in order. Ignored once closed.
    void append(const std::string &path);
    void extend(const std::vector<std::string> &paths);
    // Every result ready so far, oldest first; never waits. A result is
    // absent when the file could not be read.
    std::vector<Result> pop_waiting();
    // How many results are ready.
    size_t waiting() const;
    // Stops the pool: workers finish the file in hand, queued paths are
    // dropped, ready results stay. A second call does nothing.
    void close();
    // Waits for the workers to end (after close).
    void join();
    int workerCount() const { return int(threads_.size()); }

private:
    void work();

    MD5Cache &cache_;
    std::vector<std::thread> threads_;

    std::mutex inboxLock_;
    std::condition_variable inboxReady_;
    std::deque<std::optional<std::string>> inbox_;  // an empty entry is a stop marker
    std::atomic<bool> closing_{false};
    std::atomic<bool> abandon_{false};

    mutable std::mutex outboxLock_;
    std::deque<Result> outbox_;
};

}  // namespace vantorell
