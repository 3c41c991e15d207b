/*
 * Computes MD5 checksums of regular files and remembers them per path together with the size and
 * modification time seen. A pool worker takes a path from the inbox, reads its size and time, asks
 * the cache, hashes the file only on a miss, stores the new checksum and puts the result in the
 * outbox. The cache, inbox and outbox each have their own mutex. Shutdown relies on one order: set
 * the abandon flag, close the inbox, then join the threads.
 */
#include "common/Checksum.h"

#include "common/Vantorell.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantorell {

ChecksumError::ChecksumError(const std::string &message, const std::string &path, int error, std::string reason)
    : VantorellError(message), error_(error), reason_(reason.empty() ? std::strerror(error) : std::move(reason)) {
    addLocal("path", "\"" + path + "\"");
    addLocal("errno", std::to_string(error) + " (" + std::strerror(error) + ")");
}

namespace {

[[noreturn]] void fail(const char *what, const std::string &path, int error) {
    throw ChecksumError(fmt::format("Cannot {} \"{}\": {}", what, path, std::strerror(error)), path, error);
}

constexpr const char *NotRegular = "Not a regular file";

[[noreturn]] void notRegular(const std::string &path) {
    throw ChecksumError(fmt::format("\"{}\" is not a regular file", path), path, 0, NotRegular);
}

// Closes its descriptor on every way out of a scope, exceptions included. A negative value means
// there is nothing to close. Don't copy it, as both copies would close the same descriptor.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct MdCtx {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

// Reads straight into the caller's buffer and hashes it from there. Stops
// early (returning absent) when `abandon` is set.
std::optional<std::string> md5File(const std::string &path, unsigned char *buffer, size_t size,
                                   const std::atomic<bool> *abandon) {
    // With a zero size, read would return 0 and look like the end of the file, giving the MD5 of
    // empty input.
    if (size == 0) throw std::invalid_argument("md5sum needs a buffer of at least one byte");
    Fd file{openRegularFile(path)};
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    MdCtx md;
    if (!md.ctx || EVP_DigestInit_ex(md.ctx, EVP_md5(), nullptr) != 1)
        throw ChecksumError("MD5 is not available", path, 0);
    while (true) {
        // Tested before each read, so giving up takes at most one buffer's worth of reading.
        // Relaxed order is enough because the flag publishes no other data.
        if (abandon && abandon->load(std::memory_order_relaxed)) return std::nullopt;
        const ssize_t n = ::read(file.fd, buffer, size);
        if (n < 0) {
            // A signal arrived before any data was read; going round again also rechecks the
            // abandon flag.
            if (errno == EINTR) continue;
            fail("read", path, errno);
        }
        if (n == 0) break;
        EVP_DigestUpdate(md.ctx, buffer, size_t(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.ctx, digest, &len);
    static const char hex[] = "0123456789abcdef";
    // Two digits per byte, high half first: 0xa7 gives 10 and 7, written as "a7". The 16 bytes of
    // an MD5 make 32 characters.
    std::string out(size_t(len) * 2, '0');
    for (unsigned i = 0; i < len; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    return out;
}

}  // namespace

int openRegularFile(const std::string &path) {
    // Non-blocking so that a named pipe without a writer cannot hold the open.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0) fail("open", path, errno);
    struct stat st {};
    // Asks the open descriptor, not the path, so the answer holds for the very file that will be
    // read even if the path is replaced meanwhile.
    if (::fstat(file.fd, &st) != 0) fail("stat", path, errno);
    if (!S_ISREG(st.st_mode)) notRegular(path);
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) fail("open", path, errno);
    // Hands the descriptor to the caller, who must close it; the -1 keeps the destructor from
    // closing it first.
    const int fd = file.fd;
    file.fd = -1;
    return fd;
}

std::string md5sum(const std::string &path) {
    std::vector<unsigned char> buffer(MD5BufferSize);
    return md5sum(path, buffer);
}

std::string md5sum(const std::string &path, std::vector<unsigned char> &buffer) {
    // Without an abandon flag md5File either returns a value or throws, so the dereference always
    // finds one.
    return *md5File(path, buffer.data(), buffer.size(), nullptr);
}

Corroboration corroboration(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail("stat", path, errno);
    if (!S_ISREG(st.st_mode)) notRegular(path);
    // Whole seconds plus nanoseconds as a fraction: 5 s and 250000000 ns give 5.25.
    return Corroboration{(long long)st.st_size, double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9};
}

void MD5Cache::add(const std::string &path, const std::string &checksum, const Corroboration &corroboration) {
    std::lock_guard<std::mutex> guard(lock_);
    // try_emplace leaves an existing entry alone, so if two workers hash the same path the first
    // one to finish wins.
    files_.try_emplace(path, MD5File{path, corroboration, checksum});
}

std::optional<std::string> MD5Cache::get(const std::string &path, const Corroboration &corroboration) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    if (it->second.corroboration != corroboration) {
        // The stale entry has to go, because add would not overwrite it with the fresh checksum.
        files_.erase(it);
        return std::nullopt;
    }
    return it->second.checksum;
}

void MD5Cache::remove(const std::string &path) {
    std::lock_guard<std::mutex> guard(lock_);
    files_.erase(path);
}

size_t MD5Cache::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return files_.size();
}

std::optional<MD5File> MD5Cache::entry(const std::string &path) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

MD5CacheThreadPool::MD5CacheThreadPool(MD5Cache &cache, int workers) : cache_(cache) {
    // At least one worker, so that 0 or a negative count still gives a pool that drains its inbox.
    if (workers < 1) workers = 1;
    threads_.reserve(size_t(workers));
    // Started in the body, when the locks and queues declared after threads_ already exist for
    // work to use.
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

MD5CacheThreadPool::~MD5CacheThreadPool() {
    // Set before the join so that a worker in the middle of a file leaves at its next read. The
    // join must come before the members go, since the workers use them.
    abandon_ = true;
    close();
    join();
}

void MD5CacheThreadPool::append(const std::string &path) {
    {
        std::lock_guard<std::mutex> guard(inboxLock_);
        // Tested under the lock that close holds while it queues the stop markers, so no path can
        // slip in behind them.
        if (closing_) return;
        inbox_.emplace_back(path);
    }
    inboxReady_.notify_one();
}

void MD5CacheThreadPool::extend(const std::vector<std::string> &paths) {
    {
        std::lock_guard<std::mutex> guard(inboxLock_);
        if (closing_) return;
        for (const auto &p : paths) inbox_.emplace_back(p);
    }
    inboxReady_.notify_all();
}

std::vector<MD5CacheThreadPool::Result> MD5CacheThreadPool::pop_waiting() {
    std::lock_guard<std::mutex> guard(outboxLock_);
    std::vector<Result> out(std::make_move_iterator(outbox_.begin()), std::make_move_iterator(outbox_.end()));
    outbox_.clear();
    return out;
}

size_t MD5CacheThreadPool::waiting() const {
    std::lock_guard<std::mutex> guard(outboxLock_);
    return outbox_.size();
}

void MD5CacheThreadPool::close() {
    {
        std::lock_guard<std::mutex> guard(inboxLock_);
        if (closing_) return;
        closing_ = true;
        // One entry for each worker guarantees that none waits forever on an empty inbox.
        for (size_t i = 0; i < threads_.size(); ++i) inbox_.emplace_back(std::nullopt);
    }
    inboxReady_.notify_all();
}

void MD5CacheThreadPool::join() {
    for (auto &t : threads_)
        if (t.joinable()) t.join();
}

void MD5CacheThreadPool::work() {
    std::vector<unsigned char> buffer(MD5BufferSize);
    while (true) {
        std::string path;
        {
            std::unique_lock<std::mutex> guard(inboxLock_);
            inboxReady_.wait(guard, [this] { return !inbox_.empty(); });
            std::optional<std::string> next = std::move(inbox_.front());
            inbox_.pop_front();
            // Once closing_ is set, a real path ends the worker just as a stop marker does, which
            // is how queued paths are dropped.
            if (!next || closing_) return;
            path = std::move(*next);
        }
        std::optional<std::string> result;
        try {
            // Taken before the content: a file changed while being read is not trusted next time.
            const Corroboration seen = corroboration(path);
            result = cache_.get(path, seen);
            if (!result) {
                result = md5File(path, buffer.data(), buffer.size(), &abandon_);
                if (!result) return;  // abandoned: the pool is being destroyed
                cache_.add(path, *result, seen);
            }
        } catch (...) {
            result.reset();  // reported to the upload as an absent checksum; nothing cached
        }
        std::lock_guard<std::mutex> guard(outboxLock_);
        // Results arrive in order of completion, which with several workers may differ from the
        // order queued.
        outbox_.emplace_back(std::move(path), std::move(result));
    }
}

}  // namespace vantorell
