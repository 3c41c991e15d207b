/*
 * Sends the files found in a folder tree and deletes each one once the peer confirms it is intact.
 * A file moves between three lists: toBeConsidered, where it is mapped and hashed; considering,
 * while its announcement awaits an answer; and sending, while its chunks go out. After its last
 * chunk it returns to the front of toBeConsidered and is announced again, which lets the peer
 * check and confirm it. generate_outgoing_messages drives the scan, the announcements and the
 * chunks, process handles the answers, and only the hashing runs on other threads.
 */
#include "farmtalk/OutgoingFolderSender.h"

#include "common/Vantorell.h"
#include "core/platform/Platform.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace vantorell {

namespace {

const char *const PartName = "SendFromOutgoingFolder";

// Asked of the system once; the static's initialization is thread-safe, which matters because
// checksum threads call this too.
size_t pageSize() {
    static const size_t size = size_t(::sysconf(_SC_PAGESIZE));
    return size;
}

// The read-only mapping of a file's whole content. Chunks handed to the engine
// keep it alive, so a file closed meanwhile never leaves a dangling view.
struct Mapping {
    const char *data = nullptr;
    size_t size = 0;
    ~Mapping() {
        if (data) ::munmap(const_cast<char *>(data), size);
    }
    // Gives back the pages of [from, to): they are read again from the file
    // if anyone still looks, so this only bounds what stays resident.
    void release(size_t from, size_t to) const {
        // Rounds inward so that only pages lying wholly in the range are dropped. With 4096-byte
        // pages, [5000, 20000) becomes [8192, 16384), and a range within one page becomes empty
        // and is skipped.
        const size_t page = pageSize();
        from = (from + page - 1) / page * page;
        to = to / page * page;
        if (to > from) ::madvise(const_cast<char *>(data) + from, to - from, MADV_DONTNEED);
    }
};

// Gives text such as ['a', 'b'], or [] for an empty list.
std::string quotedList(const std::vector<std::string> &items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
    return out + "]";
}

}  // namespace

// Written by its checksum thread, read by the tractor thread.
struct ChecksumJob {
    // Guards result and done. abandon is atomic instead, because the hashing loop polls it without
    // taking the lock.
    std::mutex lock;
    std::optional<std::string> result;
    bool done = false;
    std::atomic<bool> abandon{false};
};

// One file on its way out, held by shared pointer so that it can move between the lists. Dropping
// the last pointer stops its checksum thread and closes the descriptor, while the mapping lives on
// as long as a chunk or that thread still holds it.
struct SendFromOutgoingFolder::File {
    std::string path;
    std::string relpath;
    std::string wire;
    int fd = -1;
    std::shared_ptr<const Mapping> map;
    std::optional<std::string> checksum;
    std::shared_ptr<ChecksumJob> checksum_thread;
    long long bytesSent = 0;
    size_t position = 0;
    size_t released = 0;  // pages before this offset were given back
    std::optional<SchedulerHandle> statusHandle;

    size_t size() const { return map ? map->size : 0; }
    ~File() {
        if (checksum_thread) checksum_thread->abandon = true;
        if (fd >= 0) ::close(fd);
    }
};

SendFromOutgoingFolder::SendFromOutgoingFolder(FarmTalk &farm_talk, ReportFunction callback, Scheduler &scheduler,
                                               std::string senddir, LogFunction log, Timing timing)
    : farm_talk(farm_talk),
      callback(std::move(callback)),
      scheduler_(scheduler),
      senddir(std::move(senddir)),
      log_(std::move(log)),
      timing_(timing),
      write_timeout(scheduler, Message{PartName, "write_timeout"}, timing.writeTimeout) {
    // Trailing separators are cut because walk takes relative paths from senddir.size() + 1:
    // "/out/" must become "/out" for "/out/a/b.zip" to give "a/b.zip".
    const char sep = platform::current().pathSeparator();
    while (this->senddir.size() > 1 && (this->senddir.back() == sep || this->senddir.back() == '/'))
        this->senddir.pop_back();
}

SendFromOutgoingFolder::~SendFromOutgoingFolder() { close(); }

void SendFromOutgoingFolder::hold(std::vector<std::string> jobNames) { holdjobs_ = std::move(jobNames); }

// Matches a job name anywhere in the full path, so "12" also holds "/out/112/x". Empty names are
// skipped because they would match every path.
bool SendFromOutgoingFolder::held(const std::string &path) const {
    for (const auto &name : holdjobs_)
        if (!name.empty() && path.find(name) != std::string::npos) return true;
    return false;
}

bool SendFromOutgoingFolder::listed(const std::string &path) const {
    for (const auto *list : {&toBeConsidered, &considering, &sending})
        for (const auto &file : *list)
            if (file->path == path) return true;
    return false;
}

void SendFromOutgoingFolder::walk(const std::string &folder, std::vector<FilePtr> &found) {
    auto &platform = platform::current();
    const auto entries = platform.listDir(folder);
    if (!entries) return;
    for (const auto &entry : *entries) {
        // Links are not followed: a linked folder could loop or lead out, and
        // what a linked file points at is not ours to send and delete.
        if (entry.name.empty() || entry.name[0] == '.' || entry.isSymlink) continue;
        const std::string path = platform.joinPath(folder, entry.name);
        if (entry.isDir) {
            // A held folder is skipped whole. Held files are still collected here and are dropped
            // later, in generate_outgoing_messages.
            if (!held(path)) walk(path, found);
            continue;
        }
        // Files already in one of the three lists are left out, so repeated scans do not queue a
        // file twice.
        if (listed(path)) continue;
        auto file = std::make_shared<File>();
        file->path = path;
        file->relpath = path.substr(std::min(path.size(), senddir.size() + 1));
        file->wire = file->relpath;
        std::replace(file->wire.begin(), file->wire.end(), platform.pathSeparator(), '\\');
        found.push_back(std::move(file));
    }
}

void SendFromOutgoingFolder::scan() {
    std::vector<FilePtr> found;
    walk(senddir, found);
    toBeConsidered.insert(toBeConsidered.end(), found.begin(), found.end());
    // Only the first scan sorts the queue, oldest inode change first; later finds are appended in
    // the order the walk meets them. A file that cannot be examined gets time 0 and so comes
    // first.
    if (!scannedOnce_) {
        scannedOnce_ = true;
        auto changed = [](const FilePtr &file) {
            struct stat st {};
            return ::stat(file->path.c_str(), &st) == 0 ? double(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9 : 0.0;
        };
        // The times are read once up front, so a file changing during the sort cannot make the
        // comparisons contradict each other.
        std::vector<std::pair<double, FilePtr>> keyed;
        for (auto &file : toBeConsidered) keyed.emplace_back(changed(file), file);
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        toBeConsidered.clear();
        for (auto &item : keyed) toBeConsidered.push_back(std::move(item.second));
    }
}

void SendFromOutgoingFolder::startChecksum(const FilePtr &file) {
    auto job = std::make_shared<ChecksumJob>();
    file->checksum_thread = job;
    // The thread holds the mapping itself and is not waited for: closing the
    // sender only tells it to stop.
    std::thread([job, map = file->map] {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        // The abandon flag is looked at between chunks, so a closed file's thread stops after the
        // chunk in hand. Each chunk's pages are given back at once, which keeps a large file from
        // filling memory while it is hashed.
        for (size_t at = 0; at < map->size && !job->abandon; at += LargeChunk) {
            const size_t n = std::min(LargeChunk, map->size - at);
            EVP_DigestUpdate(ctx, map->data + at, n);
            map->release(at, at + n);
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx, digest, &length);
        EVP_MD_CTX_free(ctx);
        std::string hex;
        for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
        std::lock_guard<std::mutex> hold(job->lock);
        // An abandoned run may have covered only part of the file, so its digest is not published.
        if (!job->abandon) job->result = std::move(hex);
        job->done = true;
    }).detach();
}

// Lets go of everything tied to the file's current content, so if it is found again it is mapped
// and hashed afresh. The mapping itself goes away only when the engine's chunks and the checksum
// thread have dropped it too.
void SendFromOutgoingFolder::closeFile(File &file) {
    if (file.checksum_thread) file.checksum_thread->abandon = true;
    file.checksum_thread.reset();
    file.map.reset();
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    file.checksum.reset();
}

std::vector<Message> SendFromOutgoingFolder::generate_outgoing_messages() {
    std::vector<Message> out;
    if (closed_) return out;
    const double now = monotonic();
    // Zero means no scan has been made yet, so the first call scans at once.
    if (last_senddir_scan == 0 || now - last_senddir_scan >= timing_.scanInterval) {
        last_senddir_scan = now;
        scan();
    }

    // Announced and sending files together count toward sending_limit; the rest wait their turn.
    while (!toBeConsidered.empty() && considering.size() + sending.size() < sending_limit) {
        FilePtr file = toBeConsidered.front();
        toBeConsidered.pop_front();
        if (held(file->path)) continue;  // the next scan finds it again
        if (!file->map) {
            // A file that cannot be opened for both reading and writing is passed over. As it is
            // then in no list, a later scan picks it up again.
            const int fd = ::open(file->path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st {};
            void *data = MAP_FAILED;
            // An empty file is never mapped, so it takes the failure path below and is not
            // announced until a later scan finds it with content.
            if (::fstat(fd, &st) == 0 && st.st_size > 0)
                data = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
            if (data == MAP_FAILED) {
                ::close(fd);
                continue;
            }
            auto map = std::make_shared<Mapping>();
            map->data = static_cast<const char *>(data);
            map->size = size_t(st.st_size);
            ::madvise(data, map->size, MADV_SEQUENTIAL);
            file->fd = fd;
            file->map = std::move(map);
            file->checksum.reset();
        }
        // A file back from sending normally still has its checksum and is announced again without
        // hashing.
        if (!file->checksum) {
            bool running = false;
            if (file->checksum_thread) {
                std::lock_guard<std::mutex> hold(file->checksum_thread->lock);
                if (file->checksum_thread->done)
                    file->checksum = file->checksum_thread->result;
                else
                    running = true;
            }
            if (file->checksum) {
                file->checksum_thread.reset();
            } else {
                if (!running) startChecksum(file);
                // The file goes back to the front and the loop ends, so files behind it wait until
                // its hash is ready. A later call finds the job done and carries on from here.
                toBeConsidered.push_front(file);
                break;
            }
        }
        // The timer message carries the relative path, which process_internal looks for in
        // considering. takeConsidered removes the timer when the peer answers.
        file->statusHandle = scheduler_.add({PartName, "status_timeout", file->relpath}, timing_.statusTimeout);
        considering.push_back(file);
        out.push_back({"filestatus", file->wire, std::to_string(file->size()), *file->checksum});
    }

    if (sending.empty()) return out;
    write_timeout.schedule();

    FilePtr file = sending.front();
    Field chunk = Field::view({});
    // If the file was put on hold while being sent, the chunk stays empty and the transfer ends
    // early. The file then goes back to the queue, where the held test drops it.
    if (!held(file->path)) {
        const size_t want = farm_talk.avg_send_rate() < LargeChunkRate ? SmallChunk : LargeChunk;
        // A resumed file starts at the offset process stored, which may equal the file size; then
        // n is 0 and the end marker goes out at once.
        const size_t start = std::min(file->position, file->size());
        const size_t n = std::min(want, file->size() - start);
        if (n > 0) {
            // The chunks before this one are in the engine's buffers by now.
            file->map->release(file->released, start);
            // Rounded down to a page start, because the page holding start is only partly sent.
            // With 4096-byte pages and start at 10000, released becomes 8192 and the next release
            // begins there.
            file->released = std::max(file->released, start / pageSize() * pageSize());
            chunk = Field::view(std::string_view(file->map->data + start, n), file->map);
            file->position = start + n;
            file->bytesSent += (long long)n;
        }
    }
    // The empty chunk takes a call of its own after the last data: a 100-byte file goes out as one
    // chunk of 100 bytes and then an empty one. That one tells the peer to close the file, and the
    // move to the front gets it announced again on the next call.
    if (chunk.size() == 0) {
        if (callback) callback("bytessent", file->path, file->bytesSent);
        sending.pop_front();
        toBeConsidered.push_front(file);
        if (sending.empty()) write_timeout.cancel();
    }
    out.push_back({"filewrite", std::move(chunk), file->wire});
    return out;
}

// Takes the file off the list and cancels its status timer in one step, so an answered file cannot
// time out. Returns null if no announced file has this path, as with a repeated answer.
SendFromOutgoingFolder::FilePtr SendFromOutgoingFolder::takeConsidered(const std::string &relpath) {
    for (auto it = considering.begin(); it != considering.end(); ++it) {
        if ((*it)->relpath != relpath) continue;
        FilePtr file = *it;
        considering.erase(it);
        if (file->statusHandle) scheduler_.remove(*file->statusHandle);
        file->statusHandle.reset();
        return file;
    }
    return nullptr;
}

bool SendFromOutgoingFolder::process_internal(const Message &message) {
    if (message.empty() || message[0] != PartName) return false;
    if (message.size() >= 2 && message[1] == "write_timeout") {
        if (!sending.empty()) throw FarmTalkError("Communication stalled during send of " + sending.front()->relpath);
    } else if (message.size() >= 3 && message[1] == "status_timeout") {
        const std::string name = message[2].str();
        // A timer message may already be on its way when the answer arrives, so it counts only if
        // the file is still waiting.
        for (const auto &file : considering)
            if (file->relpath == name) throw FarmTalkError("Communication stalled during filestatus of " + name);
    }
    return true;
}

bool SendFromOutgoingFolder::process(const Message &message) {
    if (message.empty()) return false;
    const Field &keyword = message[0];
    if (keyword != "fileresume" && keyword != "fileintact" && keyword != "filebusy") return false;
    if (closed_) return true;
    if (message.size() < 2) throw FarmTalkError("Malformed " + keyword.str() + " message");
    std::string relpath = message[1].str();
    // Wire names use backslashes whereas the lists hold local paths, so "a\b.zip" is turned back
    // into "a/b.zip" where the separator is "/".
    std::replace(relpath.begin(), relpath.end(), '\\', platform::current().pathSeparator());
    // Copied before the file is taken out, so that the log line for an unknown intact file shows
    // the list as it was.
    const std::vector<std::string> before = announced();
    FilePtr file = takeConsidered(relpath);

    if (keyword == "fileresume") {
        if (!file) return true;
        long long offset = 0;
        if (message.size() >= 3) {
            const std::string text = message[2].str();
            size_t used = 0;
            try {
                offset = std::stoll(text, &used);
            } catch (const std::exception &) {
                used = 0;
            }
            if (used != text.size() || text.empty() || offset < 0) {
                // takeConsidered has already removed the file from its list, so it is put back
                // before the throw or it would be lost until a later scan.
                toBeConsidered.push_front(file);
                throw FarmTalkError("Bad offset in fileresume for " + relpath + ": " + text);
            }
        }
        sending.push_back(file);
        file->bytesSent = 0;
        if (!write_timeout.is_scheduled()) write_timeout.schedule();
        // An offset past the end is cut to the file size, so nothing but the end marker is sent.
        file->position = size_t(std::min<long long>(offset, (long long)file->size()));
        if (offset > 0) log_(fmt::format("Re-sending file {} from offset {}", relpath, withCommas(offset)));
        if (message.size() >= 4 && message[3] == "checksum") {
            log_(fmt::format("Send of {} failed because checksum did not match {}", relpath,
                             file->checksum.value_or("")));
            // Dropping the checksum has the file hashed again when it returns to the queue, in
            // case its content changed after the first hash.
            file->checksum.reset();
        }
        return true;
    }
    if (keyword == "fileintact") {
        if (!file) {
            log_(fmt::format("Can't find intact file {} among {}", relpath, quotedList(before)));
            return true;
        }
        // Read before closeFile, which drops the mapping that size() relies on.
        const long long size = (long long)file->size();
        closeFile(*file);
        if (platform::current().exists(file->path)) {
            // This report passes the relative path, whereas "bytessent" passes the full one.
            if (callback) callback("filesent", relpath, size);
            deleteSentFile(*file);
        }
        return true;
    }
    // filebusy
    const std::string reason = message.size() >= 3 && message[2].size() > 0 ? message[2].str() : "unspecified";
    log_(fmt::format("Peer indicated {} was busy because: {}", relpath, reason));
    // The file stays on disk but in no list, so a later scan offers it again.
    if (file) closeFile(*file);
    return true;
}

// Blocks the calling thread between tries. With three attempts it sleeps twice and then throws; a
// file that is already gone counts as deleted.
void SendFromOutgoingFolder::deleteSentFile(const File &file) {
    auto &platform = platform::current();
    for (int attempt = 1;; ++attempt) {
        if (platform.removeFile(file.path) || !platform.exists(file.path)) return;
        if (attempt >= timing_.deleteAttempts)
            throw VantorellError(fmt::format("Failed to delete sent file \"{}\" after {} attempts", file.path,
                                             timing_.deleteAttempts));
        std::this_thread::sleep_for(std::chrono::duration<double>(timing_.deleteRetryPause));
    }
}

bool SendFromOutgoingFolder::is_active() const { return !considering.empty() || !sending.empty(); }

// Files cut off in mid-send still get their "bytessent" report, and this has to come before the
// lists are cleared. Afterwards process claims its keywords without acting on them, and
// generate_outgoing_messages returns nothing.
void SendFromOutgoingFolder::close() {
    if (closed_) return;
    closed_ = true;
    write_timeout.cancel();
    for (auto &file : considering)
        if (file->statusHandle) scheduler_.remove(*file->statusHandle);
    for (auto &file : sending)
        if (callback) callback("bytessent", file->path, file->bytesSent);
    for (auto *list : {&toBeConsidered, &considering, &sending}) {
        for (auto &file : *list) closeFile(*file);
        list->clear();
    }
}

std::vector<std::string> SendFromOutgoingFolder::waiting() const {
    std::vector<std::string> out;
    for (const auto &file : toBeConsidered) out.push_back(file->relpath);
    return out;
}

std::vector<std::string> SendFromOutgoingFolder::announced() const {
    std::vector<std::string> out;
    for (const auto &file : considering) out.push_back(file->relpath);
    return out;
}

std::vector<std::string> SendFromOutgoingFolder::inFlight() const {
    std::vector<std::string> out;
    for (const auto &file : sending) out.push_back(file->relpath);
    return out;
}

}  // namespace vantorell
