/*
 * Sends one job's files to the farm as a state machine driven from two sides. A readable file is
 * checksummed in a pool and offered with corralstatus; the farm then calls it intact or asks for
 * its bytes from an offset, and after the last chunk it is offered again. process applies the
 * farm's replies; generate_outgoing_messages moves files from list to list and yields at most one
 * message per call. Packing threads read and compress ahead of the sender. When all files are done
 * or failed, corralendjob reports the problems. The job's lists are used without a lock.
 */
#include "tractor/Upload.h"
#include "common/Paths.h"

#include "common/Vantorell.h"
#include "core/FarmSettings.h"
#include "core/platform/Platform.h"

#include <libdeflate.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace vantorell {

namespace {

// The farm names files with "\" whatever the platform.
std::string wireName(std::string relname) {
    std::replace(relname.begin(), relname.end(), '/', '\\');
    return relname;
}

// Held just to swap or copy the pointer, not while the observer runs.
std::mutex observerMutex;
std::shared_ptr<const UploadObserver> observer;

// One chunk to read and pack.
struct ChunkRequest {
    // Has to stay open until the chunk's future is ready; closeFile waits for that.
    int fd;
    std::string pathname;  // for the error message
    long long offset;
    size_t chunkSize;
    // Absent while the file's choice between gzip and plain bytes is still open.
    std::optional<bool> compress;
    // The allowed share, in percent of the bytes read.
    int compressionNeeded;
};

// Reads up to chunkSize bytes at the offset and packs them: gzip when the
// choice is yes, or while it is still open and the output fits the allowed
// share of the input. Plain bytes are read straight into the message's string.
UploadChunk packChunk(const ChunkRequest &request, libdeflate_compressor *compressor, std::vector<char> &readBuffer,
                      std::vector<char> &packBuffer) {
    const auto &[fd, pathname, offset, chunkSize, compress, compressionNeeded] = request;
    UploadChunk out;
    out.offset = offset;
    out.compress = compress;
    const bool tryGzip = compress.value_or(true);
    if (tryGzip) {
        if (readBuffer.size() != chunkSize) readBuffer.assign(chunkSize, '\0');
    } else {
        out.data.resize(chunkSize);
    }
    char *into = tryGzip ? readBuffer.data() : out.data.data();
    // pread may return less than asked, so reading goes on until the chunk is full or the file
    // ends. nextChunk relies on this: fewer bytes than chunkSize mean the end. pread leaves the
    // file position alone, so several threads can read one descriptor.
    while (out.got < chunkSize) {
        const ssize_t n = ::pread(fd, into + out.got, chunkSize - out.got, off_t(offset + (long long)out.got));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved at once, since formatting the message may change errno.
            const int error = errno;
            throw UploadReadError(fmt::format("Could not read {}: {}", pathname, std::strerror(error)), error);
        }
        if (n == 0) break;
        out.got += size_t(n);
    }
    // An empty read returns compress as it came in, so it decides nothing for the file.
    if (!tryGzip || out.got == 0) {
        out.data.resize(out.got);
        return out;
    }
    // Deciding: output larger than the allowed share does not fit and comes
    // back as 0. Decided yes: any size is taken.
    const size_t bound = libdeflate_gzip_compress_bound(compressor, out.got);
    // With compressionNeeded at 90, 1000 bytes read give a limit of 900: output of 850 bytes is
    // kept and the choice becomes gzip, while output that needs 950 comes back as 0 and the choice
    // becomes plain bytes.
    const size_t limit = compress ? bound : size_t((long long)out.got * compressionNeeded / 100);
    if (packBuffer.size() < bound) packBuffer.assign(bound, '\0');
    const size_t room = std::min(bound, limit);
    const size_t size =
        room == 0 ? 0 : libdeflate_gzip_compress(compressor, readBuffer.data(), out.got, packBuffer.data(), room);
    if (!compress) out.compress = size > 0;
    if (*out.compress) {
        // The choice was yes before this chunk, so the room was the full bound and lack of space
        // cannot explain a 0.
        if (size == 0) throw VantorellError("gzip compression failed within its own bound");
        out.data.assign(packBuffer.data(), size);
        out.gzip = true;
    } else {
        out.data.assign(readBuffer.data(), out.got);
    }
    return out;
}

}  // namespace

// Chunks packed ahead per file being sent: enough to keep the packing threads busy
// while the farm takes its time, few enough to cost little memory.
constexpr size_t ChunksAhead = 3;
// gzip is the upload's costliest stage: a few threads for it, leaving cores
// for checksums and the sending thread.
unsigned packingThreads() { return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u); }

// Threads that read and pack chunks ahead, each with a compressor and buffers
// of its own. Chunks carry their file offsets, so any thread may take any of
// them; the sender takes the results in order.
// (Once named _ChunkWorker.)
class ChunkWorker {
public:
    ChunkWorker(int level, unsigned threads) {
        try {
            for (unsigned i = 0; i < std::max(1u, threads); ++i) {
                auto lane = std::make_unique<Lane>();
                lane->compressor = libdeflate_alloc_compressor(level);
                if (!lane->compressor) throw VantorellError("Could not allocate a gzip compressor");
                // The thread keeps this address, which stays the same when lanes_ grows because
                // the vector holds pointers.
                Lane *l = lane.get();
                lanes_.push_back(std::move(lane));
                l->thread = std::thread([this, l] { run(*l); });
            }
        } catch (...) {
            // The destructor does not run when a constructor throws, and destroying a joinable
            // thread ends the program, so the threads already started are joined here.
            stop();
            throw;
        }
    }
    ~ChunkWorker() { stop(); }

    // Queues a chunk and returns the future that will hold it or its read error. Tasks start in
    // queue order but may finish in another; the sender restores the order by taking its futures
    // as it submitted them.
    std::future<UploadChunk> submit(ChunkRequest request) {
        std::packaged_task<UploadChunk(Lane &)> task([request = std::move(request)](Lane &lane) {
            return packChunk(request, lane.compressor, lane.readBuffer, lane.packBuffer);
        });
        std::future<UploadChunk> result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        wake_.notify_one();
        return result;
    }

private:
    struct Lane {
        libdeflate_compressor *compressor = nullptr;
        std::vector<char> readBuffer, packBuffer;
        std::thread thread;
    };

    void run(Lane &lane) {
        // Packing is bulk work: the window comes first when both want a core.
        platform::current().lowerThreadPriority();
        for (;;) {
            std::packaged_task<UploadChunk(Lane &)> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;  // stopping, and nothing left owed
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task(lane);  // a read failure travels in the future
        }
    }

    // The flag is set under the mutex, or a thread that has just found the queue empty could miss
    // the wake-up and sleep on. The threads empty the queue before they end, so no future is left
    // without a result. Each is joined before its compressor is freed.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto &lane : lanes_) {
            if (lane->thread.joinable()) lane->thread.join();
            if (lane->compressor) libdeflate_free_compressor(lane->compressor);
        }
        lanes_.clear();
    }

    std::vector<std::unique_ptr<Lane>> lanes_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<UploadChunk(Lane &)>> queue_;
    bool stopping_ = false;
};

// True when the folders are equal or one lies inside the other, compared part by part: "/a/b"
// overlaps "/a/b/c" but not "/a/bc". An empty name overlaps nothing.
bool jobFoldersOverlap(const std::string &a, const std::string &b) {
    if (a.empty() || b.empty()) return false;
    // Works on the text alone, without looking at the disk, so symbolic links are not followed.
    auto tidy = [](const std::string &text) {
        std::filesystem::path p = std::filesystem::path(text).lexically_normal();
        // "a/b/" and "a/b" are the same folder.
        if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
        return p;
    };
    const std::filesystem::path x = tidy(a), y = tidy(b);
    auto within = [](const std::filesystem::path &outer, const std::filesystem::path &inner) {
        auto o = outer.begin(), i = inner.begin();
        for (; o != outer.end(); ++o, ++i)
            if (i == inner.end() || *o != *i) return false;
        return true;
    };
    return within(x, y) || within(y, x);
}

// An empty function removes the observer. A call already under way in another thread may still
// finish with the old one.
void setUploadObserver(UploadObserver function) {
    std::lock_guard<std::mutex> lock(observerMutex);
    observer = function ? std::make_shared<const UploadObserver>(std::move(function)) : nullptr;
}

// Shows the message to the observer and passes it on. The pointer is copied under the lock and
// called outside it, so the observer may itself call setUploadObserver, and it stays alive if
// replaced meanwhile.
Message JobUpload::observed(Message message) const {
    std::shared_ptr<const UploadObserver> o;
    {
        std::lock_guard<std::mutex> lock(observerMutex);
        o = observer;
    }
    if (o) (*o)(*this, message);
    return message;
}

// Takes the values as they are now; later changes by the farm do not reach an upload already built
// from them. Ranges are not checked here: the constructor and the places of use clamp them.
UploadSettings UploadSettings::fromFarmSettings(const FarmSettings &s) {
    UploadSettings u;
    u.concurrentChecksums = int(s.getInt("TractorConcurrentChecksums"));
    u.concurrentStatuses = int(s.getInt("TractorConcurrentStatuses"));
    u.concurrentUploads = int(s.getInt("TractorConcurrentUploads"));
    u.chunkSize = s.getInt("TractorChunkSize");
    u.compressionLevel = int(s.getInt("TractorCompressionLevel"));
    u.compressionNeeded = int(s.getInt("TractorCompressionNeeded"));
    return u;
}

// The send function keeps a reference to the engine, which must outlive this upload.
JobUpload::JobUpload(MD5Cache &cache, const attr_utils::Json &job, const std::vector<jobqueue::FileInfo> &fileInfos,
                     FarmTalk &engine, UploadSettings settings)
    : JobUpload(
          cache, job, fileInfos, [&engine](Message m) { engine.send(std::move(m)); }, settings) {}

// Builds the file table, starts the first checksums and announces the job. File details come from
// fileInfos if there are any, otherwise each name in the job's filelist is looked up on disk. A
// file that cannot be read becomes an error of its own and does not stop the job.
JobUpload::JobUpload(MD5Cache &cache, const attr_utils::Json &job, const std::vector<jobqueue::FileInfo> &fileInfos,
                     SendFunction send, UploadSettings settings)
    : cache_(cache), send_(std::move(send)), settings_(settings) {
    // A chunk size of 0 would read nothing, which nextChunk takes for the end of the file.
    settings_.chunkSize = std::max(1LL, settings_.chunkSize);
    settings_.concurrentChecksums = std::max(1, settings_.concurrentChecksums);
    jobName_ = job.value("jobname", std::string());
    jobFolder_ = job.value("jobfolder", std::string());
    const auto flag = job.find("deletesourceafterupload");
    // Anything but a JSON true counts as no, including a missing flag.
    deleteSource_ = flag != job.end() && flag->is_boolean() && flag->get<bool>();

    compressor_ = libdeflate_alloc_compressor(std::clamp(settings_.compressionLevel, 0, 12));
    if (!compressor_) throw VantorellError("Could not allocate a gzip compressor");

    std::vector<UploadFile *> readable;
    auto make = [&](const std::string &relname) -> UploadFile * {
        const std::string path = joinPath(jobFolder_, relname);
        if (files_.count(path)) return nullptr;  // listed twice: one upload of it is enough
        auto file = std::make_unique<UploadFile>();
        file->pathname = path;
        file->relname = relname;
        file->wirename = wireName(relname);
        UploadFile *f = file.get();
        byWire_[f->wirename] = f;
        // files_ owns the entry; byWire_ and the state lists hold plain pointers into it.
        files_.emplace(path, std::move(file));
        return f;
    };
    if (!fileInfos.empty()) {
        for (const auto &info : fileInfos) {
            UploadFile *f = make(info.rel_path);
            if (!f) continue;
            f->size = info.size;
            f->tlm = info.last_modified_time;
            // Size and time both 0 mark a failed stat; an empty file with a real time is still
            // uploaded.
            if (info.size == 0 && info.last_modified_time == 0)
                fail(*f, "Could not get file stat");
            else
                readable.push_back(f);
        }
    } else {
        const auto list = job.find("filelist");
        if (list != job.end() && list->is_array()) {
            for (const auto &entry : *list) {
                if (!entry.is_string()) continue;
                UploadFile *f = make(entry.get<std::string>());
                if (!f) continue;
                try {
                    const Corroboration c = corroboration(f->pathname);
                    f->size = c.size;
                    f->tlm = c.mtime;
                    readable.push_back(f);
                } catch (const ChecksumError &e) {
                    fail(*f, e.reason());
                }
            }
        }
    }
    // Newest files go first; files of equal time keep their listed order.
    std::stable_sort(readable.begin(), readable.end(),
                     [](const UploadFile *a, const UploadFile *b) { return a->tlm > b->tlm; });
    pool_ = std::make_unique<MD5CacheThreadPool>(cache_, settings_.concurrentChecksums);
    for (UploadFile *f : readable) {
        f->where = Where::Checksumming;
        totalBytes_ += f->size;
        unhanded_.push_back(f);
    }
    checksumming_ = readable.size();
    handToWorkers();
    // The total covers the readable files alone. This message goes straight through send_, before
    // generate_outgoing_messages is first called.
    send_(observed({"corraljob", jobName_, std::to_string(totalBytes_)}));
}

JobUpload::~JobUpload() {
    close();
    // Comes after close, which may wait for chunks these threads are still packing.
    worker_.reset();
    if (compressor_) libdeflate_free_compressor(compressor_);
}

// Adjusts the job's total by the difference, which may be negative: a file counted at 400 bytes
// that the farm wants again from 0 lowers bytesDone_ by 400.
void JobUpload::setOnFarm(UploadFile &file, long long bytes) {
    bytesDone_ += bytes - file.onFarm;
    file.onFarm = bytes;
}

// Counts the file as fully handled, so progress does not stall on a file that will not be sent.
// The caller must already have taken it out of its former list or counter.
void JobUpload::fail(UploadFile &file, const std::string &error) {
    setOnFarm(file, file.size);
    file.error = error;
    file.where = Where::Errors;
    errors_.push_back(&file);
}

void JobUpload::remove(std::deque<UploadFile *> &list, UploadFile *file) {
    auto it = std::find(list.begin(), list.end(), file);
    if (it != list.end()) list.erase(it);
}

// Futures of packaged tasks do not wait when destroyed, hence the explicit wait. Without it the
// descriptor number could be given to another file while a thread still reads from it. Calling
// this again does no harm, as fd is then -1.
void JobUpload::closeFile(UploadFile &file) {
    // A chunk being packed ahead still reads from the descriptor.
    for (auto &chunk : file.ahead) chunk.wait();
    file.ahead.clear();
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    file.compress.reset();
}

size_t JobUpload::count(Where where) const {
    switch (where) {
    case Where::Checksumming: return checksumming_;
    case Where::Duplicates: return duplicates_.size();
    case Where::ToBeConsidered: return toBeConsidered_.size();
    case Where::Considering: return considering_;
    case Where::ToBeSent: return toBeSent_.size();
    case Where::Sending: return sending_.size();
    case Where::Done: return done_.size();
    case Where::Errors: return errors_.size();
    }
    return 0;
}

// Searches all entries, since files_ is keyed by the full path and not by relname.
const JobUpload::UploadFile *JobUpload::file(const std::string &relname) const {
    for (const auto &entry : files_)
        if (entry.second->relname == relname) return entry.second.get();
    return nullptr;
}

const JobUpload::UploadFile *JobUpload::fileByWireName(const std::string &wirename) const {
    const auto it = byWire_.find(wirename);
    return it == byWire_.end() ? nullptr : it->second;
}

bool JobUpload::is_active() const { return !toBeSent_.empty() || !sending_.empty(); }

// Closes the descriptors of the files being sent; files in other states have none open. Repeated
// calls do nothing, so the destructor may follow an explicit close.
void JobUpload::close() {
    if (closed_) return;
    closed_ = true;
    if (pool_) pool_->close();
    for (UploadFile *f : sending_) closeFile(*f);
}

// Stops the checksum pool and tells the farm. Files being sent keep their descriptors until close.
void JobUpload::suspend(bool cancelling) {
    if (pool_) pool_->close();
    if (cancelling)
        cancelled_ = true;
    else
        held_ = true;
    send_(observed({"corralclose", jobName_}));
}

// Holding and cancelling exclude each other: the second of the two throws, while repeating the
// same one does nothing, so corralclose goes out once at most.
void JobUpload::hold() {
    if (cancelled_) throw UploadError("upload of " + jobName_ + " held after it was cancelled");
    if (!held_) suspend(false);
}

void JobUpload::cancel() {
    if (held_) throw UploadError("upload of " + jobName_ + " cancelled after it was held");
    if (!cancelled_) suspend(true);
}

JobUpload::UploadFile &JobUpload::byWireName(const Message &message, const char *what) {
    if (message.size() < 2) throw UploadError(fmt::format("{} without a file name", what));
    auto it = byWire_.find(message[1].str());
    if (it == byWire_.end())
        throw UploadError(fmt::format("{} for {}, which is not a file of job {}", what, message[1].str(), jobName_));
    return *it->second;
}

// Returns false for a message that is not about uploads, so the caller can tell it was not
// handled. While suspended, upload replies are accepted and dropped, as they may answer questions
// sent earlier. A reply that does not fit the file's state throws UploadError.
bool JobUpload::process(const Message &message) {
    if (message.empty()) return false;
    const Field &kind = message[0];
    if (kind != "corralintact" && kind != "corralresume" && kind != "corralerror") return false;
    if (suspended()) return true;

    if (kind == "corralintact") {
        UploadFile &f = byWireName(message, "corralintact");
        if (f.where != Where::Considering)
            throw UploadError(fmt::format("corralintact for {}, which was not offered", f.relname));
        --considering_;
        f.where = Where::Done;
        done_.push_back(&f);
        setOnFarm(f, f.size);
        // The file is done either way; a modification time that differs from the recorded one just
        // adds a warning, which exceptionsJson reports.
        try {
            if (corroboration(f.pathname).mtime != f.tlm) f.warning = "TLM changed during upload";
        } catch (const ChecksumError &) {
            f.warning = "Could not get final TLM";
        }
        return true;
    }

    if (kind == "corralresume") {
        UploadFile &f = byWireName(message, "corralresume");
        if (f.where != Where::Considering)
            throw UploadError(fmt::format("corralresume for {}, which was not offered", f.relname));
        if (message.size() < 3) throw UploadError("corralresume without an offset");
        long long offset = 0;
        try {
            size_t used = 0;
            const std::string text = message[2].str();
            // stoll stops at the first character that is no digit: "12x" uses 2 of 3 characters
            // and is refused, as is a negative offset.
            offset = std::stoll(text, &used);
            if (used != text.size() || offset < 0) throw std::invalid_argument(text);
        } catch (const std::exception &) {
            throw UploadError(fmt::format("corralresume for {} with a bad offset {}", f.relname, message[2].str()));
        }
        const std::string reason = message.size() > 3 ? message[3].str() : std::string();
        // All checks are behind us here, so a refused message leaves the file and the counter as
        // they were.
        --considering_;
        // With a reason given, the checksum is dropped here and in the cache. nextChunk then finds
        // none at the end of the file and has it computed afresh before the file is offered again.
        if (!reason.empty()) {
            f.checksum.reset();
            cache_.remove(f.pathname);
            logf("{} needs to be resent because: {}", f.relname, reason);
        }
        f.resumeFrom = offset;
        setOnFarm(f, offset);
        f.where = Where::ToBeSent;
        toBeSent_.push_back(&f);
        return true;
    }

    UploadFile &f = byWireName(message, "corralerror");
    const std::string error = message.size() > 2 ? message[2].str() : std::string();
    if (f.where == Where::Considering) {
        --considering_;
    } else if (f.where == Where::Sending) {
        // Only a file being sent has an open descriptor and chunks packed ahead.
        closeFile(f);
        remove(sending_, &f);
    } else {
        throw UploadError(fmt::format("corralerror for {}, which was neither offered nor being sent", f.relname));
    }
    fail(f, error);
    logf("{} had error: {}", f.relname, error);
    return true;
}

// Hands files to the pool until the bytes under way reach checksumAhead, and at least one, so a
// file larger than the limit still gets its turn. With a limit of 100 and files of 60 bytes, two
// are handed over and the third waits for a result.
void JobUpload::handToWorkers() {
    std::vector<std::string> paths;
    while (!unhanded_.empty() && (handed_ == 0 || handedBytes_ < settings_.checksumAhead)) {
        UploadFile *f = unhanded_.front();
        unhanded_.pop_front();
        handedBytes_ += f->size;
        ++handed_;
        paths.push_back(f->pathname);
    }
    if (!paths.empty()) pool_->extend(paths);
}

// Sorts finished checksums into the next state. The first file with a given checksum is offered;
// later ones wait as duplicates. Results for files no longer in Checksumming are ignored.
void JobUpload::takeChecksums() {
    for (auto &result : pool_->pop_waiting()) {
        auto it = files_.find(result.first);
        if (it == files_.end() || it->second->where != Where::Checksumming) continue;
        UploadFile &f = *it->second;
        --checksumming_;
        // Size does not change while a file is in Checksumming, so this takes off exactly what
        // handToWorkers added.
        handedBytes_ -= f.size;
        --handed_;
        if (!result.second) {
            fail(f, "No checksum");
        } else if (checksums_.count(*result.second)) {
            f.checksum = *result.second;
            f.where = Where::Duplicates;
            duplicates_.push_back(&f);
        } else {
            f.checksum = *result.second;
            checksums_.insert(*result.second);
            f.where = Where::ToBeConsidered;
            toBeConsidered_.push_back(&f);
        }
    }
    handToWorkers();
}

// Wraps nextChunk to deal with read failures. readFailures_ holds the paths that failed before;
// when it is not set, the failure goes on to the caller.
std::optional<Message> JobUpload::chunkOrGiveUp(UploadFile &f) {
    try {
        return nextChunk(f);
    } catch (const UploadReadError &e) {
        // The first time it may pass (a network share coming back); the
        // conversation ends and the next one tries again. The second time the
        // file is given up, so the rest of the job still goes.
        if (!readFailures_ || readFailures_->insert(f.pathname).second) throw;
        closeFile(f);
        remove(sending_, &f);
        logf("{} could not be read again, giving it up: {}", f.relname, e.what());
        fail(f, std::strerror(e.error()));
        return std::nullopt;
    }
}

// Returns the file's next corralwrite2 message, or an empty one that marks its end. Say chunks are
// 100 bytes and the file 250: after the chunk at 0, those at 100, 200 and 300 are packed ahead.
// The one at 200 brings 50 bytes, so the later ones are dropped and nextOffset returns to 250,
// where the next call reads nothing and ends the file.
Message JobUpload::nextChunk(UploadFile &f) {
    // The chunk in hand, and up to ChunksAhead more of the file being packed
    // on the packing threads. A message takes only the bytes it carries, so a
    // small file costs no chunk-sized allocation.
    const size_t chunkSize = size_t(settings_.chunkSize);
    UploadChunk chunk;
    if (!f.ahead.empty()) {
        std::future<UploadChunk> ahead = std::move(f.ahead.front());
        f.ahead.pop_front();
        chunk = ahead.get();
    } else {
        chunk = packChunk({f.fd, f.pathname, f.nextOffset, chunkSize, f.compress, settings_.compressionNeeded},
                          compressor_, readBuffer_, packBuffer_);
        // Chunks packed ahead were counted into nextOffset when submitted, so just the one read
        // here is added.
        f.nextOffset += (long long)chunk.got;
    }
    // The first chunk settles the choice, and the following ones are packed by it.
    f.compress = chunk.compress;
    if (chunk.got < chunkSize) {
        // The end for now. Chunks read further on would leave a gap should
        // the file grow meanwhile: reading goes on right after this one.
        for (auto &later : f.ahead) later.wait();
        f.ahead.clear();
        f.nextOffset = chunk.offset + (long long)chunk.got;
    }

    if (chunk.got == 0) {
        closeFile(f);
        remove(sending_, &f);
        // With its checksum still valid the file goes to the front, so the farm is soon asked
        // whether it arrived intact. Otherwise it is checksummed again first.
        if (f.checksum) {
            f.where = Where::ToBeConsidered;
            toBeConsidered_.push_front(&f);
        } else {
            f.where = Where::Checksumming;
            ++checksumming_;
            unhanded_.push_back(&f);
            handToWorkers();
        }
        return {"corralwrite2", f.wirename, Field::bytes(std::string()), ""};
    }

    // A full chunk: more is likely to follow, so a few are packed ahead. A
    // short one was the file's end, which the next call finds at once.
    setOnFarm(f, chunk.offset + (long long)chunk.got);
    while (chunk.got == chunkSize && f.ahead.size() < ChunksAhead) {
        if (!worker_)
            worker_ = std::make_unique<ChunkWorker>(std::clamp(settings_.compressionLevel, 0, 12), packingThreads());
        const long long offset = f.nextOffset;
        f.nextOffset += (long long)chunkSize;
        f.ahead.push_back(
            worker_->submit({f.fd, f.pathname, offset, chunkSize, f.compress, settings_.compressionNeeded}));
    }
    return {"corralwrite2", f.wirename, Field::bytes(std::move(chunk.data)), chunk.gzip ? "gzip" : ""};
}

// Returns one message or none, so the caller sets the pace. Status questions come before file
// data, and the closing message comes last. Files that fail on the way are put among the errors
// and the next one is tried.
std::vector<Message> JobUpload::generate_outgoing_messages() {
    std::vector<Message> out;
    if (closed_ || endSent_ || suspended() || paused_) return out;

    takeChecksums();

    // Duplicates are offered once nothing else is under way, when the farm may already have the
    // same content from the first file and need no second transfer.
    if (!duplicates_.empty() && checksumming_ == 0 && toBeConsidered_.empty() && considering_ == 0 &&
        toBeSent_.empty() && sending_.empty()) {
        for (UploadFile *f : duplicates_) {
            f->where = Where::ToBeConsidered;
            toBeConsidered_.push_back(f);
        }
        duplicates_.clear();
    }

    while (!toBeConsidered_.empty() && considering_ < size_t(std::max(0, settings_.concurrentStatuses))) {
        UploadFile &f = *toBeConsidered_.front();
        toBeConsidered_.pop_front();
        try {
            // Read afresh, as the file may have changed size since it was listed or sent.
            f.size = corroboration(f.pathname).size;
        } catch (const ChecksumError &e) {
            fail(f, e.reason());
            continue;
        }
        f.where = Where::Considering;
        ++considering_;
        // The checksum is present here: files enter toBeConsidered_ only with one.
        out.push_back(observed({"corralstatus", f.wirename, std::to_string(f.size), *f.checksum}));
        return out;
    }

    while (!toBeSent_.empty() && sending_.size() < size_t(std::max(0, settings_.concurrentUploads))) {
        UploadFile &f = *toBeSent_.front();
        toBeSent_.pop_front();
        try {
            f.fd = openRegularFile(f.pathname);
        } catch (const ChecksumError &e) {
            fail(f, e.reason());
            continue;
        }
        if (f.resumeFrom > 0) {
            // The chunks are read by nextOffset, not from this position; a failing seek turns the
            // file into an error before any data goes out.
            if (::lseek(f.fd, off_t(f.resumeFrom), SEEK_SET) < 0) {
                const int error = errno;
                closeFile(f);
                fail(f, std::strerror(error));
                continue;
            }
            logf("Uploading {} from offset {}", f.relname, withCommas(f.resumeFrom));
        } else {
            logf("Uploading {}", f.relname);
        }
        f.compress.reset();
        f.nextOffset = f.resumeFrom;
        f.where = Where::Sending;
        sending_.push_back(&f);
    }

    while (!sending_.empty()) {
        UploadFile &f = *sending_.front();
        // Moving the file to the back before reading makes the open files take turns: with A and B
        // open, the chunks go out A, B, A, B.
        sending_.pop_front();
        sending_.push_back(&f);
        if (auto chunk = chunkOrGiveUp(f)) {
            out.push_back(observed(std::move(*chunk)));
            return out;
        }
    }

    // Each file ends in exactly one of the two lists, so equal counts mean none is left. A job
    // without files ends on the first call.
    if (!endSent_ && done_.size() + errors_.size() == files_.size()) {
        endSent_ = true;
        out.push_back(observed({"corralendjob", jobName_, exceptionsJson()}));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> JobUpload::failedFiles() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const UploadFile *f : errors_) out.emplace_back(f->relname, f->error.value_or(""));
    return out;
}

// Lists failed files with their error and finished files with their warning; files that went
// through without one are left out, so a smooth job gives "[]".
std::string JobUpload::exceptionsJson() const {
    attr_utils::Json list = attr_utils::Json::array();
    for (const UploadFile *f : errors_) list.push_back({{"name", f->relname}, {"error", f->error.value_or("")}});
    for (const UploadFile *f : done_)
        if (f->warning) list.push_back({{"name", f->relname}, {"warning", *f->warning}});
    return list.dump();
}

}  // namespace vantorell
