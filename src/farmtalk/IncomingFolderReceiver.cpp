/*
 * Receives files into one local folder by answering a peer's announcements and appending its
 * chunks, then verifies finished files on a worker thread. A file that is missing or shorter than
 * announced is answered with the offset to send from; one at least as long is queued for the
 * worker, which hashes it. The end of a stream only closes the file, so it takes a further
 * announcement to get it checked. The open file and its stall timer belong to the thread that
 * calls process, while the work queue is shared under queueLock_.
 */
#include "farmtalk/IncomingFolderReceiver.h"
#include "common/Text.h"

#include "common/Checksum.h"
#include "common/Vantorell.h"
#include "core/platform/Platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace vantorell {

namespace {

const char *const PartName = "ReceiveInIncomingFolder";

std::string osError(int error) { return fmt::format("OSError: [Errno {}] {}", error, std::strerror(error)); }


// The whole text must be a number, so "12x" is refused because stoll stops after two characters.
// Text that is no number or too big for long long makes stoll throw, and that ends in the same
// FarmTalkError as a negative count.
long long parseCount(const Field &field, const char *what) {
    const std::string text = field.str();
    try {
        size_t used = 0;
        const long long n = std::stoll(text, &used);
        if (used == text.size() && n >= 0) return n;
    } catch (const std::exception &) {
    }
    throw FarmTalkError(fmt::format("Bad {} in received message: {}", what, text));
}

// Only a VantorellError carries a type name and a trace, so the cast picks those out; other
// exceptions give just their what text.
std::string describe(const std::exception &failure) {
    if (auto *own = dynamic_cast<const VantorellError *>(&failure))
        return fmt::format("{}: {}\n{}", own->typeName(), own->what(), own->trace());
    return failure.what();
}

}  // namespace

ReceiveInIncomingFolder::ReceiveInIncomingFolder(FarmTalk &farm_talk, Callback callback, Scheduler &scheduler,
                                                 std::optional<std::string> recvdir, LogFunction log,
                                                 HostPoster send_message_to_host_thread, double stallSeconds)
    : farm_talk(farm_talk),
      callback(std::move(callback)),
      scheduler_(scheduler),
      recvdir_(std::move(recvdir)),
      log_(std::move(log)),
      send_message_to_host_thread(std::move(send_message_to_host_thread)),
      timeout_appt(scheduler, Message{PartName, "timeout"}, stallSeconds) {}

ReceiveInIncomingFolder::~ReceiveInIncomingFolder() { close(); }

ReceiveInIncomingFolder::LocalPaths ReceiveInIncomingFolder::localPaths(const std::string &wireName) const {
    auto refuse = [&](const char *why) {
        throw FarmTalkReceiveError(fmt::format("Open error on {}: refused, {}", wireName, why));
    };
    // Tested first because *recvdir_ is dereferenced further down.
    if (!recvdir_) refuse("this conversation does not receive files");
    if (wireName.empty()) refuse("the name is empty");
    if (wireName.find('\0') != std::string::npos) refuse("the name holds a NUL character");
    // Either slash separates here: a "/" in a wire name is a folder separator
    // on the agent's side just as "\" is.
    if (wireName.front() == '\\' || wireName.front() == '/') refuse("the name is absolute");
    // A drive prefix such as "C:" counts as absolute on every platform.
    if (wireName.size() >= 2 && wireName[1] == ':') refuse("the name is absolute");

    auto &platform = platform::current();
    const char sep = platform.pathSeparator();
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound is <= so that the piece after a trailing separator is kept as an empty part:
    // "a\b/" gives "a", "b" and "".
    while (start <= wireName.size()) {
        const size_t end = wireName.find_first_of("\\/", start);
        parts.push_back(wireName.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Whole parts are compared, so "a\..\b" is refused while a file called "a..b" passes.
    for (const auto &part : parts)
        if (part == "..") refuse("the name leads outside the incoming folder");

    LocalPaths paths;
    paths.relative = wireName;
    std::replace(paths.relative.begin(), paths.relative.end(), '\\', sep);
    paths.full = platform.joinPath(*recvdir_, paths.relative);

    // A link below the incoming folder could lead anywhere; nothing is
    // written through one.
    std::string walked = *recvdir_;
    for (const auto &part : parts) {
        if (part.empty() || part == ".") continue;
        walked = platform.joinPath(walked, part);
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0) break;  // the rest does not exist yet
        if (S_ISLNK(st.st_mode)) refuse("the name runs through a link");
    }
    return paths;
}

bool ReceiveInIncomingFolder::process(const Message &message) {
    if (message.empty()) return false;
    const Field &keyword = message[0];
    if (keyword == "filestatus") {
        if (!_is_closed) onFileStatus(message);
        return true;
    }
    if (keyword == "filewrite") {
        if (!_is_closed) onFileWrite(message);
        return true;
    }
    return false;
}

// Handles what this part posts to itself: the stall timer's message and the frameerror that check
// sends over from the worker. Throwing here raises the failure on the caller's thread, which an
// exception on the worker could not do.
bool ReceiveInIncomingFolder::process_internal(const Message &message) {
    if (message.empty() || message[0] != PartName) return false;
    if (message.size() >= 2 && message[1] == "timeout") {
        // A time-out collected just before the file ended is stale.
        if (recvfname_) throw FarmTalkError("Communication stalled during receive of " + *recvfname_);
    } else if (message.size() >= 2 && message[1] == "frameerror") {
        throw FarmTalkReceiveError(message.size() >= 3 ? message[2].str() : std::string());
    }
    return true;
}

void ReceiveInIncomingFolder::onFileStatus(const Message &message) {
    if (!recvdir_) return;
    if (message.size() < 4) throw FarmTalkError("Malformed filestatus message: " + debugFields(message));
    const std::string name = message[1].str();
    const long long size = parseCount(message[2], "file size");
    const std::string checksum = message[3].str();
    const LocalPaths paths = localPaths(name);

    struct stat st {};
    if (::stat(paths.full.c_str(), &st) != 0) {
        auto &platform = platform::current();
        const std::string folder = platform.dirName(paths.full);
        // Folders are made at announcement time, because the open in onFileWrite creates only the
        // file itself.
        if (!folder.empty() && !platform.isDir(folder) && !platform.makeDirs(folder))
            throw FarmTalkReceiveError(fmt::format("Open error on {}: cannot create folder \"{}\"", name, folder));
        farm_talk.send({"fileresume", name, "0", ""});
        return;
    }
    const long long local = st.st_size;
    // A shorter file is taken as the beginning of the announced one: with 4096 of 10000 bytes
    // here, the answer asks for data from offset 4096. A wrong beginning shows up only in the
    // checksum, after the rest has come.
    if (local < size) {
        log_(fmt::format("Resuming receipt of file {} from offset {}", paths.relative, withCommas(local)));
        farm_talk.send({"fileresume", name, std::to_string(local), ""});
        return;
    }
    // Files of equal or greater length get here. Hashing is left to the worker so that a large
    // file does not hold up message handling.
    startThread();
    {
        std::lock_guard<std::mutex> hold(queueLock_);
        recv_filestatus_queue.push_back(Work{name, checksum, local});
    }
    queueReady_.notify_one();
}

void ReceiveInIncomingFolder::onFileWrite(const Message &message) {
    if (message.size() < 3) throw FarmTalkError("Malformed filewrite message: " + debugFields(message));
    const std::string_view data = message[1].data();
    const std::string name = message[2].str();
    // An empty chunk marks the end of a file. One that names a file other than the open one
    // changes nothing.
    if (data.empty()) {
        if (recvfname_ && *recvfname_ == name) closeFile();
        return;
    }
    if (!recvdir_) return;  // not receiving: the farm offers the file again later
    // A chunk for another name closes the current file first, so at most one is open. recvfname_
    // is set whenever recvfile is not negative, which makes the dereference valid.
    if (recvfile < 0 || *recvfname_ != name) {
        closeFile();
        const LocalPaths paths = localPaths(name);
        // O_APPEND puts the chunk behind what is already there, which fits the offset given in
        // fileresume: the file's own length, or 0 when there is none. O_NOFOLLOW makes the open
        // fail if the last part has become a link since localPaths looked.
        const int fd = ::open(paths.full.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) throw FarmTalkReceiveError(fmt::format("Open error on {}: {}", name, osError(errno)));
        recvfile = fd;
        recvfname_ = name;
    }
    timeout_appt.schedule();
    const char *p = data.data();
    size_t left = data.size();
    // write may take only part of the data: if 5000 of 8192 bytes go out, the next call gets the
    // remaining 3192. EINTR just repeats the call, and a return of 0 is reported as EIO because
    // errno is not set by it.
    while (left > 0) {
        const ssize_t n = ::write(recvfile, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            throw FarmTalkReceiveError(fmt::format("Write error on {}: {}", *recvfname_, osError(error)));
        }
        p += n;
        left -= size_t(n);
    }
}

// May be called with nothing open. The descriptor and the name are reset together, since
// onFileWrite takes a valid descriptor as proof that there is a name.
void ReceiveInIncomingFolder::closeFile() {
    timeout_appt.cancel();
    if (recvfile >= 0) ::close(recvfile);
    recvfile = -1;
    recvfname_.reset();
}

std::vector<Message> ReceiveInIncomingFolder::generate_outgoing_messages() { return {}; }

bool ReceiveInIncomingFolder::is_active() const { return recvfile >= 0; }

void ReceiveInIncomingFolder::startThread() {
    if (recv_thread.joinable()) return;
    recv_thread = std::thread([this] { recvthread(); });
}

void ReceiveInIncomingFolder::recvthread() {
    std::vector<unsigned char> buffer(MD5BufferSize);
    for (;;) {
        std::optional<Work> work;
        {
            std::unique_lock<std::mutex> hold(queueLock_);
            // The queue is tested again after each wake-up or timed-out wait, so neither is
            // mistaken for work.
            while (recv_filestatus_queue.empty())
                queueReady_.wait_for(hold, std::chrono::duration<double>(QueueWaitSeconds));
            work = std::move(recv_filestatus_queue.front());
            recv_filestatus_queue.pop_front();
        }
        // The flag is tested as well as the empty entry, so files queued ahead of that entry are
        // not hashed once the receiver is closed.
        if (!work || _is_closed) return;
        // An exception leaving a thread function would end the program, so a failure is logged and
        // the loop goes on with the next file. The handlers send nothing to the peer.
        try {
            check(*work, buffer);
        } catch (const std::exception &failure) {
            log_("Exception in FarmTalk's recvthread: " + describe(failure));
        } catch (...) {
            log_("Exception in FarmTalk's recvthread: unknown failure");
        }
    }
}

void ReceiveInIncomingFolder::check(const Work &work, std::vector<unsigned char> &buffer) {
    const LocalPaths paths = localPaths(work.wireName);
    std::string local;
    try {
        local = md5sum(paths.full, buffer);
    } catch (const std::exception &) {
        farm_talk.send({"filebusy", work.wireName, "hash_fail"});
        return;
    }
    if (local == asciiLower(work.checksum)) {
        std::optional<Message> response;
        if (callback) response = callback(paths.full, std::to_string(work.localSize), paths.relative);
        // PartName goes in front so that process_internal recognizes the message: {"frameerror",
        // text} becomes {PartName, "frameerror", text}, and the text is thrown from there.
        if (response && !response->empty() && (*response)[0] == "frameerror") {
            Message post{PartName};
            post.insert(post.end(), response->begin(), response->end());
            send_message_to_host_thread(std::move(post));
        } else if (response && !response->empty()) {
            farm_talk.send(std::move(*response));
        } else {
            farm_talk.send({"fileintact", work.wireName});
        }
        return;
    }
    log_(fmt::format("File {} checksums did not match: remote={}, local={}", paths.relative, work.checksum, local));
    auto &platform = platform::current();
    // A file that is already gone is fine. One that stays is an error, because the resend from 0
    // would be appended to the bad content.
    if (!platform.removeFile(paths.full) && platform.exists(paths.full))
        throw VantorellError(fmt::format("Failed to delete {} after it failed the checksum test", paths.full));
    farm_talk.send({"fileresume", work.wireName, "0", "checksum"});
}

// Must not run on the worker, which it joins. The lock is let go before the join because the
// worker needs it to take the empty entry. A second call, such as the destructor's, finds nothing
// left to join.
void ReceiveInIncomingFolder::close() {
    timeout_appt.cancel();
    closeFile();
    {
        std::lock_guard<std::mutex> hold(queueLock_);
        recv_filestatus_queue.push_back(std::nullopt);
        _is_closed = true;
    }
    queueReady_.notify_all();
    if (recv_thread.joinable()) {
        log_("Waiting for received-file thread to finish...");
        recv_thread.join();
    }
}

}  // namespace vantorell
