/*
 * Plays the farm's side of one agent conversation: handle() takes each incoming message and
 * returns the replies in sending order, while nextOutgoing() yields the steps of file deliveries
 * to the agent. An "iam" message has to come early, since the account taken from it decides which
 * jobs the session may touch. Uploads into a job folder, files received outside a job and
 * deliveries share one pattern: an offer with size and checksum is answered with a resume offset,
 * an "intact" or a refusal, then chunks follow and an empty chunk ends them. Job records live in
 * the shared FarmState; descriptors, running checksums and the delivery queue belong to the
 * session.
 */
#include "FarmSession.h"

#include "common/Checksum.h"
#include "common/FrameList.h"
#include "common/PowerLevels.h"
#include "farmtalk/FarmTalk.h"

#include <QDir>
#include <QFileInfo>
#include <fmt/format.h>
#include <libdeflate.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorell::farmsim {

namespace {

// A missing field reads as an empty string, so handlers can ask for optional fields without
// checking the message length first.
std::string text(const Message &m, size_t i) { return i < m.size() ? m[i].str() : std::string(); }

// Loops because write() may take only part of the data. On false, some bytes may already be in the
// file and errno holds the cause.
bool writeAll(int fd, const char *data, size_t size) {
    while (size) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal came before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

Json powerLevelsJson() {
    Json levels = Json::array();
    for (const PowerLevel &level : *powerLevels())
        levels.push_back({{"power", level.power}, {"rates", level.rates}, {"snpri", level.snpri}});
    return levels;
}

// In the encoded form agents compare against: lower case, no blanks, no dots.
const std::vector<std::string> RenderApps = {"maya2020", "maya2026", "cinema4d2025", "lightwave2018", "modo16", "terragen4", "blender42", "blender45"};

}  // namespace

// An MD5 taken along while an upload is written, which spares reading the whole file again at its
// closing offer. The byte count lets corralStatus() check that the sum covers the entire file.
struct FarmSession::RunningSum {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    long long bytes = 0;
    bool good = false;

    // Without a working digest `good` stays false and hex() returns an empty string, which makes
    // corralStatus() fall back to md5sum().
    RunningSum() { good = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1; }
    void add(const char *data, size_t n) {
        // One failed update spoils the sum for good; the bytes are still counted.
        if (good && EVP_DigestUpdate(ctx.get(), data, n) != 1) good = false;
        bytes += (long long)n;
    }
    // Lower-case hex, as md5sum gives it; empty when the digest went wrong.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // Finishing the digest uses up the context, so hex() gives a result only once.
        // corralStatus() takes the sum out of the map before it asks.
        if (!good || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
        static const char *digits = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            // High half first: the byte 0xA7 becomes "a7".
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }
};

FarmSession::FarmSession(FarmState &state, LogFunction log, std::vector<int> ports)
    : state_(state), log_(std::move(log)), ports_(std::move(ports)) {}

FarmSession::~FarmSession() { closeFiles(); }

// Ends the transfers in both directions and empties the delivery queue as well. It runs at the
// start and end of an upload and when the session is destroyed.
void FarmSession::closeFiles() {
    for (auto &[wire, fd] : openFiles_) ::close(fd);
    openFiles_.clear();
    runningSums_.clear();
    for (auto &[wire, fd] : incoming_) ::close(fd);
    incoming_.clear();
    // A delivery has a descriptor only while it is being sent; otherwise fd is -1.
    for (auto &o : outgoing_)
        if (o.fd >= 0) ::close(o.fd);
    outgoing_.clear();
}

// The account name comes from the agent and becomes part of a path, so it must pass safeJobName();
// names that fail share the folder "unknown".
std::string FarmSession::receivedFolder() const {
    return state_.dir() + "/received/" + (safeJobName(account_) ? account_ : std::string("unknown"));
}

// Size and checksum are taken once, here, and every later announcement repeats them, so a change
// to the file after this point is not noticed. A file that cannot be read is logged and not
// queued.
void FarmSession::offerFile(const std::string &path, const std::string &wire) {
    Outgoing o;
    o.path = path;
    o.wire = wire;
    try {
        o.checksum = md5sum(path);
        o.size = QFileInfo(QString::fromStdString(path)).size();
    } catch (const std::exception &e) {
        log_(fmt::format("cannot offer {}: {}", path, e.what()));
        return;
    }
    outgoing_.push_back(std::move(o));
}

// Gives at most one message per call. A file goes from Announce to Waiting when its "filestatus"
// is sent, to Sending when the agent answers "fileresume", and back to Announce after its last
// chunk, until "fileintact" removes it. Nothing comes back while the queue is empty, no file is
// due, or the agent still owes an answer.
std::optional<Message> FarmSession::nextOutgoing() {
    if (outgoing_.empty()) return std::nullopt;
    if (outgoing_.front().stage == Outgoing::Announce) {
        // One file at a time, the first that is due: a file the agent
        // refused waits its turn behind the others.
        const double now = monotonic();
        // Due files are taken in queue order; one that was refused is passed over until its
        // notBefore time.
        const auto due = std::find_if(outgoing_.begin(), outgoing_.end(),
                                      [&](const Outgoing &o) { return now >= o.notBefore; });
        if (due == outgoing_.end()) return std::nullopt;
        // Brings the due file to the front and keeps the order of the others: with only C due, A B
        // C becomes C A B. deliveryAnswer() looks at the front alone, so the file on offer has to
        // stand there.
        std::rotate(outgoing_.begin(), due, due + 1);
        Outgoing &o = outgoing_.front();
        // After a refusal the output folders are sent first. The stage stays Announce and the flag
        // is cleared, so a following call makes the offer itself.
        if (o.retell) {
            // The agent may have refused it for want of an output folder.
            o.retell = false;
            return Message{"information", Json{{"outputfolders", state_.outputFolders(account_)}}.dump()};
        }
        // Holds the whole queue until deliveryAnswer() or a matching "subversion_error" moves it
        // on.
        o.stage = Outgoing::Waiting;
        return Message{"filestatus", o.wire, std::to_string(o.size), o.checksum};
    }
    Outgoing &o = outgoing_.front();
    // Still waiting for the agent's answer to the offer.
    if (o.stage != Outgoing::Sending) return std::nullopt;
    std::string chunk(131072, '\0');
    ssize_t n;
    do {
        n = ::read(o.fd, chunk.data(), chunk.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        // The last chunk is usually shorter than 128 KiB; without the cut its tail would go out as
        // zero bytes.
        chunk.resize(size_t(n));
        return Message{"filewrite", Field::bytes(std::move(chunk)), o.wire};
    }
    // End of the file (or a read failure): end marker, then announce again so
    // the agent confirms it.
    ::close(o.fd);
    // Back to -1, so that closeFiles() does not close the same number a second time.
    o.fd = -1;
    // A copy that came out short after a read failure can be continued this way, since the agent
    // may answer the new offer with the offset it has reached.
    o.stage = Outgoing::Announce;
    return Message{"filewrite", Field::bytes(""), o.wire};
}

// Takes the agent's verdict on the file at the front of the queue. An answer with another name, or
// one that arrives while nothing is waiting, is logged and changes nothing, so a late answer
// cannot disturb the current delivery.
void FarmSession::deliveryAnswer(const Message &m) {
    const std::string keyword = text(m, 0);
    const std::string wire = text(m, 1);
    if (outgoing_.empty() || outgoing_.front().wire != wire || outgoing_.front().stage != Outgoing::Waiting) {
        log_(fmt::format("{} for {} which is not being offered", keyword, wire));
        return;
    }
    Outgoing &o = outgoing_.front();
    if (keyword == "fileintact") {
        log_(fmt::format("delivered {} ({} bytes)", wire, o.size));
        // `o` refers to the element removed here and must not be used below; `wire` is a copy.
        outgoing_.pop_front();
        // An output archive "job\\archive.zip": the job is downloaded once all are in.
        const auto cut = wire.find('\\');
        // "job12\beauty.zip" is split into the job "job12" and the archive "beauty.zip". A name
        // without a backslash belongs to no job and skips this part.
        if (cut != std::string::npos) {
            const std::string archive = wire.substr(cut + 1);
            state_.updateJob(wire.substr(0, cut), [&](Json &job) {
                if (!job.contains("undelivered") || !job["undelivered"].is_array()) return;
                Json &u = job["undelivered"];
                for (auto it = u.begin(); it != u.end(); ++it)
                    if (*it == archive) {
                        // Erasing makes the iterator invalid, so the loop has to end right after
                        // it.
                        u.erase(it);
                        break;
                    }
                // Only a job in state "downloading" is finished by its last archive. One still
                // rendering keeps its state even when the list runs empty.
                if (u.empty() && job.value("clientstate", "") == "downloading") {
                    job["clientstate"] = "downloaded";
                    job["finishedtime"] = (long long)std::time(nullptr);
                }
            });
        }
        // Only now: an archive must be off the job's undelivered list before
        // the server may offer that name again.
        if (deliveryDone_) deliveryDone_(wire, "intact");
    } else if (keyword == "fileresume") {
        // Stays -1 when the field is not a number, which the range check below turns down.
        long long offset = -1;
        try {
            offset = std::stoll(text(m, 2));
        } catch (...) {
        }
        o.fd = ::open(o.path.c_str(), O_RDONLY | O_CLOEXEC);
        // An offset equal to the size is allowed: the first read then finds the end at once and
        // only the end marker goes out.
        if (offset < 0 || offset > o.size || o.fd < 0 || ::lseek(o.fd, offset, SEEK_SET) != offset) {
            log_(fmt::format("cannot send {} from offset {}", wire, text(m, 2)));
            if (o.fd >= 0) ::close(o.fd);
            outgoing_.pop_front();
            return;
        }
        o.stage = Outgoing::Sending;
    } else {  // filebusy: offer it again later, the others first
        // Doubles with each refusal up to a limit: 2, 4, 8 and 16 s, then 30 s each time. The
        // shift stops at 4, which gives 32 before the cap, so the value cannot overflow however
        // often the agent refuses.
        const double wait = std::min(30.0, 2.0 * double(1 << std::min(o.busy, 4)));
        ++o.busy;
        log_(fmt::format("agent refused {} ({}); offering it again in {} s", wire, text(m, 2), wait));
        o.stage = Outgoing::Announce;
        o.notBefore = monotonic() + wait;
        o.retell = true;
        // Moved out before pop_front(), because `o` refers to the very element that is removed.
        Outgoing refused = std::move(o);
        outgoing_.pop_front();
        outgoing_.push_back(std::move(refused));
    }
}

// Decides how an offered file goes on by what is already held. Nothing held asks for it from 0;
// 300 of 1000 bytes held asks to resume at 300; the full size with the same checksum is intact;
// anything else of that size or more is deleted and asked for again. The checksum is compared only
// once enough bytes are there, so a wrong beginning shows up at the closing offer.
std::vector<Message> FarmSession::receiveStatus(const std::string &wire, const std::string &sizeText,
                                                const std::string &checksum) {
    const auto rel = wireToRelative(wire);
    long long size = -1;
    try {
        size = std::stoll(sizeText);
    } catch (...) {
    }
    // Covers a size that is not a number as well, since it leaves -1.
    if (!rel || size < 0) return {{"filebusy", wire, "refused"}};
    // An offer ends any write still open under this name. The next chunk must open the path
    // afresh, or it could go into a file that was deleted below.
    if (auto it = incoming_.find(wire); it != incoming_.end()) {
        ::close(it->second);
        incoming_.erase(it);
    }
    const std::string path = receivedFolder() + "/" + *rel;
    struct stat st {};
    // lstat() looks at a symbolic link itself, which the check for a regular file then refuses.
    if (::lstat(path.c_str(), &st) != 0) return {{"fileresume", wire, "0", ""}};
    if (!S_ISREG(st.st_mode)) return {{"filebusy", wire, "refused"}};
    if (st.st_size < size) return {{"fileresume", wire, std::to_string(st.st_size), ""}};
    std::string held;
    try {
        held = md5sum(path);
    } catch (const std::exception &) {
        return {{"filebusy", wire, "hash_fail"}};
    }
    if (held == checksum && st.st_size == size) {
        log_(fmt::format("received {} ({} bytes)", wire, size));
        return {{"fileintact", wire}};
    }
    ::unlink(path.c_str());
    // The old file had to be removed first: chunks are appended, so a resend from 0 would
    // otherwise land behind the old bytes.
    return {{"fileresume", wire, "0", "checksum"}};
}

// A chunk that was taken gets no answer; the agent learns the result from its next "filestatus".
// The file is opened at the first chunk and stays open under its wire name until the empty chunk.
std::vector<Message> FarmSession::receiveWrite(const std::string &wire, std::string_view data) {
    const auto rel = wireToRelative(wire);
    if (!rel) return {{"filebusy", wire, "refused"}};
    auto it = incoming_.find(wire);
    if (data.empty()) {
        if (it != incoming_.end()) {
            ::close(it->second);
            incoming_.erase(it);
        }
        return {};
    }
    if (it == incoming_.end()) {
        const std::string path = receivedFolder() + "/" + *rel;
        QDir().mkpath(QFileInfo(QString::fromStdString(path)).path());
        // Appending continues at the held size, the offset receiveStatus() asked for. O_NOFOLLOW
        // makes the open fail when the last part of the path is a symbolic link.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return {{"filebusy", wire, std::strerror(errno)}};
        it = incoming_.emplace(wire, fd).first;
    }
    if (!writeAll(it->second, data.data(), data.size())) {
        ::close(it->second);
        incoming_.erase(it);
        return {{"filebusy", wire, std::strerror(errno)}};
    }
    return {};
}

namespace {

// A render log of the kind a farm node writes: start-up lines, then one line
// per finished bucket, more of them the longer the frame has been rendering.
std::string renderLog(const std::string &job, const Json &record, long long frame, int node, double fraction,
                      double frameSeconds) {
    const std::string app = record.value("renderapp", "renderer");
    const std::string scene = record.value("scenefile", "scene");
    const int w = 1920, h = 1080;
    std::string log = fmt::format(
        "[node-{:03d}] Vantorell render node 7.3.1, job {}, frame {}\n"
        "[node-{:03d}] Starting {} in batch mode\n"
        "[node-{:03d}] Loading scene \"{}\"\n"
        "[node-{:03d}] Scene loaded: 1,284 objects, 3,912,448 polygons, 46 textures (1.8 GB)\n"
        "[node-{:03d}] Output {} x {}, 8 threads, bucket size 64\n"
        "[node-{:03d}] Building acceleration structures... done in 2.4 s\n",
        node, job, frame, node, app, node, scene, node, node, w, h, node);
    // 1920 x 1080 in buckets of 64 gives 30 columns and 17 rows, the last row cut off: 510. It has
    // to change together with the size and bucket values in the text above.
    const int buckets = 510;
    // sliceLogs() may pass a fraction above 1, which counts as a finished frame.
    const int done = std::clamp(int(fraction * buckets), 0, buckets);
    // One line per 16 buckets: half a frame is 255 buckets and gives 15 lines, the last for bucket
    // 240. As 510 is no multiple of 16, the last progress line says 97% and the closing line below
    // marks the end.
    for (int b = 16; b <= done; b += 16)
        log += fmt::format("[node-{:03d}] Rendering frame {}: {:3d}% ({} of {} buckets), {:.1f} s elapsed\n", node,
                           frame, b * 100 / buckets, b, buckets, frameSeconds * b / buckets);
    if (done >= buckets)
        log += fmt::format("[node-{:03d}] Frame {} finished in {:.1f} s, peak memory 5,312 MB\n", node, frame,
                           frameSeconds);
    return log;
}

}  // namespace

// Builds the logs on request from the job record; nothing is stored. A job on hold has none, a
// rendering job shows its next frames in progress, and a job in another state shows its last
// delivered frames.
Json FarmSession::sliceLogs(const std::string &name, const Json &job) const {
    // Up to three slices: the next frames of a rendering job, each on a node.
    Json logs = Json::array();
    const std::string st = job.value("clientstate", "");
    if (job.value("hold", 0LL) != 0) return logs;
    if (st != "rendering" && st != "GI pass") {
        // A job past its render keeps the logs of its last finished frames.
        const std::set<long long> done = losar_to_set(job.value("delivered", ""), 100000);
        // Walks from the highest frame down and inserts at the front, so the result still rises:
        // with frames 1 to 10 delivered it holds 8, 9 and 10.
        auto it = done.rbegin();
        for (int i = 0; i < 3 && it != done.rend(); ++i, ++it) {
            // Derived from job name and frame, so repeated requests name the same node, from 1 to
            // 200, for a frame.
            const int node = int((std::hash<std::string>()(name) + size_t(*it) * 7) % 200) + 1;
            logs.insert(logs.begin(), Json{{"output", renderLog(name, job, *it, node, 1.0,
                                                                std::max(0.01, job.value("frameseconds", 1.0)))},
                                           {"frames", std::to_string(*it)}});
        }
        return logs;
    }
    const Json pending = job.value("pending", Json::array());
    const double started = job.value("framestart", monotonic());
    // Each slice is a little further on than the one before; the log grows
    // with the part of its frame done.
    // How far the current frame is: the credit it has gathered at the last
    // render step, and the time since then at its speed.
    const double frameSeconds = std::max(0.01, job.value("frameseconds", 1.0));
    // Without a "tickat" or "framestart" this is about zero. A stored time ahead of the clock must
    // not make the frame run backwards.
    const double since = std::max(0.0, monotonic() - job.value("tickat", started));
    // With a credit of 0.25, 3 s since the last step and 10 s per frame the result is 0.55, and
    // the three slices show 0.55, 0.75 and 0.95. The cap keeps the first slice at 509 of 510
    // buckets at most, so its log stays unfinished while the frame is pending.
    const double fraction = std::min(0.999, job.value("credit", 0.0) + since / frameSeconds);
    for (size_t i = 0; i < std::min<size_t>(3, pending.size()); ++i) {
        const long long frame = pending[i].get<long long>();
        const int node = int((std::hash<std::string>()(name) + size_t(frame) * 7) % 200) + 1;
        logs.push_back({{"output", renderLog(name, job, frame, node, fraction + 0.2 * double(i), frameSeconds)},
                        {"frames", std::to_string(frame)}});
    }
    return logs;
}

// Asks for the very same account, which is stricter than the linked() test used for cancelling and
// for logs. An unknown job is not owned.
bool FarmSession::ownsJob(const std::string &name) const {
    const auto job = state_.job(name);
    return job && job->value("account", "") == account_;
}

// Lists every held job of the account, not just changes. With none held, the bare keyword is sent.
Message FarmSession::holdList() const {
    Message m{"hold"};
    for (const std::string &name : state_.jobNames(account_)) {
        const auto job = state_.job(name);
        if (job && job->value("hold", 0) != 0) m.emplace_back(name);
    }
    return m;
}

// Session and transfer messages are dealt with here; whatever is left goes to command(). An empty
// result means that nothing is sent back.
std::vector<Message> FarmSession::handle(const Message &m) {
    std::vector<Message> out;
    if (m.empty()) return out;
    const std::string keyword = m[0].str();
    if (keyword == "iam") {
        agentguid_ = text(m, 1);
        // "ab12-7" gives the account "ab12"; without a dash the whole text is the account.
        account_ = agentguid_.substr(0, agentguid_.find('-'));
        introduced_ = true;
        receiving_ = text(m, 2) == "True";
        log_(fmt::format("iam {} receiving={} version={} ({})", agentguid_, text(m, 2), text(m, 3),
                         state_.accountStatus(account_)));
        return out;  // a one-shot command's answer must be the first message it gets
    }
    // A wrapped command: field 1 is repeated in the answer and the command itself starts at field
    // 2.
    if (keyword == "command_header") {
        std::vector<Message> pushes;
        // The limit keeps the start inside the message when it has fewer than two fields; `rest`
        // is then empty.
        Message rest(m.begin() + std::min<size_t>(2, m.size()), m.end());
        // A request the state says to ignore gets no answer at all, not even an error.
        if (state_.takeIgnoredRequest(text(rest, 0))) {
            log_("ignored " + text(rest, 0));
            return out;
        }
        auto reply = command(rest, pushes);
        Message answer{"command_header", text(m, 1)};
        if (reply)
            answer.insert(answer.end(), reply->begin(), reply->end());
        else
            answer.insert(answer.end(), {"error", "Unknown command: " + text(rest, 0)});
        out.push_back(std::move(answer));
        // Pushes follow the answer as messages of their own, without the header.
        out.insert(out.end(), pushes.begin(), pushes.end());
        return out;
    }
    if (keyword == "pong" || keyword == "hi") return out;
    if (keyword == "error" || keyword == "subversion_error") {
        log_(fmt::format("agent reports {}: {}", keyword, text(m, 1)));
        // An agent build that could not be installed is answered this way
        // instead of "fileintact": the offer is settled.
        if (keyword == "subversion_error" && !outgoing_.empty() && outgoing_.front().stage == Outgoing::Waiting) {
            // Copied, because pop_front() below destroys the element it comes from.
            const std::string wire = outgoing_.front().wire;
            const size_t cut = wire.find_last_of('\\');
            const std::string name = cut == std::string::npos ? wire : wire.substr(cut + 1);
            // True only when the last part of the name begins with this text; for other files the
            // error is just logged.
            if (name.rfind("VantorellAgent", 0) == 0) {
                log_(fmt::format("delivery of {} refused by the agent", wire));
                outgoing_.pop_front();
                if (deliveryDone_) deliveryDone_(wire, "subversion_error");
            }
        }
        return out;
    }
    // Opens an upload after dropping what was left of the previous one. An unknown job with an
    // acceptable name is registered on the spot. When the job belongs to another account
    // corralJob_ stays empty, so later offers and chunks are answered with "No upload is open".
    if (keyword == "corraljob") {
        closeFiles();
        mismatches_.clear();
        corralJob_.clear();
        const std::string name = text(m, 1);
        if (!state_.hasJob(name) && safeJobName(name))
            state_.registerJob(Json{{"jobname", name}, {"agentguid", agentguid_}}, account_);
        if (ownsJob(name)) {
            corralJob_ = name;
            QDir().mkpath(QString::fromStdString(state_.corralFolder(name)));
            log_(fmt::format("{} corral open, {} bytes announced", name, text(m, 2)));
        } else {
            log_(fmt::format("corraljob refused for {}", name));
        }
        return out;
    }
    if (keyword == "corralstatus") {
        out.push_back(corralStatus(text(m, 1), text(m, 2), text(m, 3)));
        return out;
    }
    if (keyword == "corralwrite2") {
        if (m.size() < 3) return out;
        // Only a failure is answered; chunks that were taken pass in silence.
        if (auto reply = corralWrite(text(m, 1), m[2].data(), text(m, 3))) out.push_back(std::move(*reply));
        return out;
    }
    if (keyword == "corralendjob") {
        const std::string name = text(m, 1);
        closeFiles();
        // Only the job whose upload is open becomes "uploaded". Exceptions that do not parse are
        // left out of the record rather than stored.
        if (!corralJob_.empty() && name == corralJob_) {
            Json exceptions = Json::parse(text(m, 2), nullptr, false);
            state_.updateJob(name, [&](Json &job) {
                job["clientstate"] = "uploaded";
                job["uploadedtime"] = (long long)std::time(nullptr);
                if (!exceptions.is_discarded()) job["uploadexceptions"] = exceptions;
            });
            log_(fmt::format("{} upload received", name));
        }
        corralJob_.clear();
        out.push_back({"corraljobreceived", name});
        out.push_back({"corralidle"});
        return out;
    }
    if (keyword == "corralclose") {
        closeFiles();
        corralJob_.clear();
        out.push_back({"corralidle"});
        return out;
    }
    if (keyword == "filestatus") return receiveStatus(text(m, 1), text(m, 2), text(m, 3));
    // Here the data comes before the name, the other way round than in "corralwrite2".
    if (keyword == "filewrite") return m.size() > 2 ? receiveWrite(text(m, 2), m[1].data()) : out;
    if (keyword == "fileintact" || keyword == "fileresume" || keyword == "filebusy") {
        deliveryAnswer(m);
        return out;
    }
    // Commands are accepted without a header too and are then answered without one. An unknown one
    // is only logged, while the wrapped form gets an "error" answer.
    std::vector<Message> pushes;
    if (auto reply = command(m, pushes)) {
        out.push_back(std::move(*reply));
        out.insert(out.end(), pushes.begin(), pushes.end());
        return out;
    }
    log_("Unknown message: " + keyword);
    return out;
}

// Runs one request and returns its answer; no value means the keyword is unknown. Messages that
// should follow the answer are added to `pushes`.
std::optional<Message> FarmSession::command(const Message &m, std::vector<Message> &pushes) {
    const std::string keyword = text(m, 0);
    // Fields from `from` up to but not including `end`, cut at the length of the message.
    auto names = [&](size_t from, size_t end) {
        std::vector<std::string> v;
        for (size_t i = from; i < std::min(end, m.size()); ++i) v.push_back(m[i].str());
        return v;
    };
    if (keyword == "ping") return Message{"pong"};
    if (keyword == "registering") {
        const Json record = Json::parse(text(m, 1), nullptr, false);
        if (!state_.registerJob(record, account_)) return Message{"error", "Unusable job record"};
        // Reads the name unchecked, so it relies on registerJob() turning down a record that did
        // not parse or has no text "jobname".
        const std::string name = record["jobname"].get<std::string>();
        log_(name + " registered");
        return Message{"registered", name};
    }
    if (keyword == "joblist6") {
        const Json options = Json::parse(text(m, 1), nullptr, false);
        // One day, used when the option is missing or not a number.
        double within = 86400;
        if (options.is_object() && options.contains("includeFinishedWithinSeconds") &&
            options["includeFinishedWithinSeconds"].is_number())
            within = options["includeFinishedWithinSeconds"].get<double>();
        return Message{"joblist6data", state_.jobList(account_, within).dump()};
    }
    if (keyword == "information2") return Message{"information", information(names(1, m.size())).dump()};
    if (keyword == "checkaccount") {
        const std::string who = m.size() > 1 ? text(m, 1) : account_;
        return Message{"information", Json{{"checkaccount", state_.accountStatus(who)}}.dump()};
    }
    if (keyword == "checkaccounts") {
        Json statuses = Json::object();
        for (const std::string &id : names(1, m.size())) statuses[id] = state_.accountStatus(id);
        return Message{"checkaccountsdata", statuses.dump()};
    }
    if (keyword == "jobnumbers") {
        // Text that is not a number leaves 0, which the range check refuses.
        int count = 0;
        try {
            count = std::stoi(text(m, 1));
        } catch (...) {
        }
        if (count < 1 || count > 1000) return Message{"error", "Bad job count"};
        Message reply{"ok"};
        for (long long n : state_.newJobNumbers(count)) reply.emplace_back(std::to_string(n));
        return reply;
    }
    if (keyword == "jobcancel") {
        // Accounts of one customer may cancel each other's jobs.
        bool all = true;
        for (const std::string &name : names(1, m.size())) {
            const auto job = state_.job(name);
            if (!job || !state_.linked(account_, job->value("account", ""))) {
                // One bad name does not stop the others: those that qualify are still cancelled,
                // and "nak" only says that at least one was not.
                all = false;
                continue;
            }
            state_.updateJob(name, [](Json &job) {
                job["clientstate"] = "cancelled";
                job["finishedtime"] = (long long)std::time(nullptr);
            });
        }
        return Message{all ? "ok" : "nak"};
    }
    if (keyword == "jobhold" || keyword == "jobunhold") {
        Message failed{"nak"};
        for (const std::string &name : names(1, m.size())) {
            if (!ownsJob(name)) {
                // The refused names are returned while the rest take effect: with "a" owned and
                // "b" not, "a" is held and the answer is "nak", "b".
                failed.emplace_back(name);
                continue;
            }
            // A hold keeps the time it began: the agent shows how long it has left.
            state_.updateJob(name, [&](Json &job) {
                job["hold"] = keyword == "jobhold" ? (long long)std::time(nullptr) : 0LL;
            });
        }
        // Sent even when some names were refused, so the agent ends up with the full current list.
        pushes.push_back(holdList());
        // Field 0 is the keyword, so a size above 1 means that at least one name was refused.
        return failed.size() > 1 ? failed : Message{"ok"};
    }
    if (keyword == "jobredirect2") {
        const std::string name = text(m, 1);
        const std::string folder = text(m, 2);
        if (!ownsJob(name) || folder.empty()) return Message{"nak"};
        state_.updateJob(name, [&](Json &job) { job["outputfolder"] = folder; });
        log_(fmt::format("{} redirected to {}", name, folder));
        return Message{"ok"};
    }
    if (keyword == "jobfaster") {
        if (m.size() < 3) return Message{"nak"};
        double power = 0;
        try {
            // The power is the last field and the names lie in between: "jobfaster", "a", "b", "4"
            // sets jobs "a" and "b" to 4.
            power = std::stod(text(m, m.size() - 1));
        } catch (...) {
            return Message{"nak"};
        }
        // Written this way round to refuse NaN too, which std::stod() accepts as text and which
        // `power <= 0` would let through.
        if (!(power > 0)) return Message{"nak"};
        bool all = true;
        for (const std::string &name : names(1, m.size() - 1)) {
            const auto job = state_.job(name);
            const std::string st = job ? job->value("clientstate", "") : "";
            if (!ownsJob(name) || st == "downloaded" || st == "cancelled" || st == "auto-cancelled") {
                all = false;
                continue;
            }
            // A chosen power replaces auto-power.
            state_.updateJob(name, [&](Json &job) {
                // Stores the power of the level that the lookup returns, not the number the agent
                // sent.
                job["power"] = find_powerlevel_by_power(power).power;
                job["autopower"] = 0;
            });
            log_(fmt::format("{} power {}", name, find_powerlevel_by_power(power).power));
        }
        return Message{all ? "ok" : "nak"};
    }
    // Sets or, with an empty text, removes a job's spending limit. A bad number is refused before
    // the "too late" test, which also applies when the limit only equals the cost so far: 12.5
    // spent turns down a budget of 12.5.
    if (keyword == "jobbudget") {
        const std::string name = text(m, 1);
        const auto job = state_.job(name);
        if (!job || job->value("account", "") != account_) return Message{"nak"};
        const std::string st = job->value("clientstate", "");
        const std::string budget = text(m, 2);
        double limit = 0;
        if (!budget.empty()) {
            try {
                limit = std::stod(budget);
            } catch (...) {
                return Message{"nak"};
            }
        }
        // Too late: the job is finishing or finished, or has cost that much already.
        if (st == "downloaded" || st == "cancelled" || st == "auto-cancelled" || st == "downloading" ||
            (!budget.empty() && limit <= job->value("cost", 0.0)))
            return Message{"jobbudgettoolate"};
        // Auto-power needs a budget to work with, so a "1" sent with an empty budget is stored as
        // 0.
        const long long autopower = text(m, 3) == "1" && !budget.empty() ? 1 : 0;
        state_.updateJob(name, [&](Json &j) {
            j["budget"] = budget;
            j["autopower"] = autopower;
            // A job the farm stopped at its old budget goes on under the new one.
            if (j.value("clientstate", "") == "suspended" && j.value("exception", "") == "Budget reached") {
                j["clientstate"] = "rendering";
                j["exception"] = "";
                j["sentmail"] = "";
            }
        });
        log_(fmt::format("{} budget {} autopower {}", name, budget.empty() ? "none" : budget, autopower));
        return Message{"jobbudgetok"};
    }
    if (keyword == "executionlogs") {
        const std::string name = text(m, 1);
        Json logs = Json::array();
        // An unknown job or one of an account that is not linked gives an empty list, not an
        // error.
        if (const auto job = state_.job(name); job && state_.linked(account_, job->value("account", "")))
            logs = sliceLogs(name, *job);
        return Message{"executionlogsresult", logs.dump()};
    }
    if (keyword == "parameters") {
        Json params = {{"TractorPingInterval", 120}, {"TractorPingTimeout", 60}};
        // The operator tunes the agents with "parameters.json" in the state folder.
        const Json tuned = Json::parse(readWholeFile(state_.dir() + "/parameters.json"), nullptr, false);
        // Values from the file win over the defaults, and further keys are added. The file is read
        // on each request, so an edit counts from the next one; content that is not a JSON object
        // leaves the defaults.
        if (tuned.is_object()) params.update(tuned);
        return Message{"parametersresult", params.dump()};
    }
    // The agent may quit unless an upload is open.
    if (keyword == "oktoquit") return Message{corralJob_.empty() ? "yes" : "no"};
    return std::nullopt;
}

// Answers only the items asked for, each under its own key, and skips names it does not know.
Json FarmSession::information(const std::vector<std::string> &items) {
    Json info = Json::object();
    for (const std::string &item : items) {
        if (item == "powerlevels") {
            info["powerlevels"] = powerLevelsJson();
        } else if (item == "pricing caveat") {
            info["pricing caveat"] = "Prices shown are estimates.";
        } else if (item == "checkaccount") {
            info["checkaccount"] = state_.accountStatus(account_);
        } else if (item == "jobnumber") {
            // Takes a new number from the state each time it is asked.
            info["jobnumber"] = std::to_string(state_.newJobNumbers(1).front());
        } else if (item == "tosver") {
            info["tosver"] = state_.termsVersion();
        } else if (item == "renderappnamelist") {
            info["renderappnamelist"] = RenderApps;
        } else if (item == "farmload") {
            // Only the load figures of the job list are used. The list is const, so operator[]
            // cannot add a missing key: all six have to be present.
            const Json list = state_.jobList(account_, 0);
            for (const char *key : {"farmload", "runninglow", "runninghigh", "gpuload", "gpupowerlow", "gpupowerhigh"})
                info[key] = list[key];
        } else if (item == "runningpowers" || item == "runningpowersgpu") {
            Json running = Json::array();
            const bool wantCpu = item == "runningpowers";
            for (const std::string &name : state_.jobNames()) {
                const auto job = state_.job(name);
                if (!job || job->value("clientstate", "") != "rendering" || job->value("hold", 0LL) != 0) continue;
                // A job without a "processor" entry counts as CPU. Anything other than "CPU" goes
                // to the GPU list.
                if ((job->value("processor", "CPU") == "CPU") != wantCpu) continue;
                // Other customers' jobs go without their names.
                const bool mine = job->value("account", "") == account_;
                running.push_back({{"jobname", mine ? name : ""}, {"power", job->value("power", 1.0)}});
            }
            info[item] = running;
        } else if (item == "ports") {
            info["ports"] = ports_;
        } else if (item == "bademails") {
            info["bademails"] = Json::array();
        } else if (item == "addresses") {
            info["addresses"] = Json::object();
        } else if (item == "outputfolders") {
            info["outputfolders"] = state_.outputFolders(account_);
        }
    }
    // Has to come last, so that the overrides win over the values worked out above.
    state_.applyInformationOverrides(info);
    return info;
}

// Answers an upload offer, both the first one and the closing one after the last chunk. Missing
// files start at 0, shorter ones resume at their size (4096 of 10000 bytes held asks for 4096),
// longer ones start over, and only a file of equal size has its checksum compared.
Message FarmSession::corralStatus(const std::string &wire, const std::string &sizeText, const std::string &checksum) {
    if (corralJob_.empty()) return {"corralerror", wire, "No upload is open"};
    const auto rel = wireToRelative(wire);
    if (!rel) return {"corralerror", wire, "Invalid file name"};
    long long size = -1;
    try {
        size = std::stoll(sizeText);
    } catch (...) {
    }
    if (size < 0) return {"corralerror", wire, "Invalid file size"};
    if (auto it = openFiles_.find(wire); it != openFiles_.end()) {
        ::close(it->second);
        openFiles_.erase(it);
    }
    // Taken out of the map whatever the outcome: the digest can be finished only once, and a sum
    // left behind would not match a file that is emptied below.
    std::shared_ptr<RunningSum> running;
    if (auto it = runningSums_.find(wire); it != runningSums_.end()) {
        running = it->second;
        runningSums_.erase(it);
    }
    const std::string path = state_.corralFolder(corralJob_) + "/" + *rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {"corralresume", wire, "0", ""};
    if (!S_ISREG(st.st_mode)) return {"corralerror", wire, "Not a regular file on the farm"};
    // Empties the file before asking for it from 0, because chunks are appended. If it cannot be
    // emptied, the agent gets an error instead of a restart.
    auto restart = [&](const std::string &reason) -> Message {
        if (::truncate(path.c_str(), 0) != 0) return {"corralerror", wire, std::strerror(errno)};
        return {"corralresume", wire, "0", reason};
    };
    if (st.st_size < size) return {"corralresume", wire, std::to_string(st.st_size), ""};
    if (st.st_size > size) return restart("File size changed");
    // The running sum counts only when it saw as many bytes as the file holds. Otherwise, or when
    // the digest failed, the text is empty and the file is read in full.
    std::string held = running && running->bytes == (long long)st.st_size ? running->hex() : std::string();
    try {
        if (held.empty()) held = md5sum(path);
    } catch (const std::exception &e) {
        return {"corralerror", wire, e.what()};
    }
    // Compared as text, so both sides must use lower-case hex.
    if (held == checksum) {
        mismatches_.erase(wire);
        return {"corralintact", wire};
    }
    // A second mismatch in a row would only loop; give the file up.
    if (++mismatches_[wire] >= 2) {
        // The count starts afresh for a later offer, and the file is emptied so that such an offer
        // begins at 0. An intact file and a new "corraljob" clear the count as well.
        mismatches_.erase(wire);
        ::truncate(path.c_str(), 0);
        return {"corralerror", wire, "Checksum mismatch"};
    }
    log_(fmt::format("{} checksum mismatch: held {} announced {}", wire, held, checksum));
    return restart("Checksum mismatch");
}

// Adds one chunk to a file of the open upload; no value means it was taken. Compressed chunks are
// inflated first, so the file and its running sum hold the plain bytes that the agent's checksum
// describes.
std::optional<Message> FarmSession::corralWrite(const std::string &wire, std::string_view data,
                                                const std::string &encoding) {
    if (corralJob_.empty()) return Message{"corralerror", wire, "No upload is open"};
    const auto rel = wireToRelative(wire);
    if (!rel) return Message{"corralerror", wire, "Invalid file name"};
    // Closes the file and drops its sum, but keeps what has been written, so the next offer can
    // resume from there.
    auto fail = [&](const std::string &why) -> Message {
        if (auto it = openFiles_.find(wire); it != openFiles_.end()) {
            ::close(it->second);
            openFiles_.erase(it);
        }
        runningSums_.erase(wire);
        return {"corralerror", wire, why};
    };
    if (encoding != "" && encoding != "gzip") return fail("Unknown encoding " + encoding);
    // An empty chunk marked "gzip" is not an end marker: it adds no bytes and leaves the file
    // open.
    const bool endOfFile = data.empty() && encoding.empty();
    if (endOfFile) {
        if (auto it = openFiles_.find(wire); it != openFiles_.end()) {
            ::close(it->second);
            openFiles_.erase(it);
            // The running sum stays in the map, where the closing offer picks it up.
            return std::nullopt;
        }
        // An empty file has no chunks; its end still makes it exist.
    }
    int fd;
    if (auto it = openFiles_.find(wire); it != openFiles_.end()) {
        fd = it->second;
    } else {
        const std::string path = state_.corralFolder(corralJob_) + "/" + *rel;
        QDir().mkpath(QFileInfo(QString::fromStdString(path)).path());
        // Existing content is kept and appended to, in line with the offset corralStatus() asked
        // for. A symbolic link at the end of the path makes the open fail.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return fail(std::strerror(errno));
        // The descriptor was not entered in openFiles_, so it is closed right here.
        if (endOfFile) {
            ::close(fd);
            return std::nullopt;
        }
        openFiles_[wire] = fd;
        // Summed as it comes only when written from its start; a resumed
        // file is read whole at its closing offer.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size == 0)
            runningSums_[wire] = std::make_shared<RunningSum>();
        else
            runningSums_.erase(wire);
    }
    // Null for a resumed file, whose earlier bytes no sum has seen.
    RunningSum *running = nullptr;
    if (auto it = runningSums_.find(wire); it != runningSums_.end()) running = it->second.get();
    if (encoding.empty()) {
        if (!writeAll(fd, data.data(), data.size())) return fail(std::strerror(errno));
        if (running) running->add(data.data(), data.size());
        return std::nullopt;
    }
    // Each chunk is a gzip stream of its own (possibly several members),
    // inflated whole: libdeflate is several times faster than zlib's inflate.
    if (!inflater_) inflater_.reset(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!inflater_) return fail("Out of memory");
    // Starts at 256 KiB. The buffer and the decompressor are kept for later chunks, and the buffer
    // does not shrink again.
    if (inflated_.empty()) inflated_.resize(1 << 18);
    const char *in = data.data();
    size_t left = data.size();
    while (left > 0) {
        size_t used = 0, produced = 0;
        const libdeflate_result rc = libdeflate_gzip_decompress_ex(inflater_.get(), in, left, inflated_.data(),
                                                                   inflated_.size(), &used, &produced);
        // The member is inflated again from its start into a buffer twice as large; nothing of it
        // has been written, and `in` and `left` have not moved. Ten doublings lead to 256 MiB, and
        // a member that needs more ends as an error below.
        if (rc == LIBDEFLATE_INSUFFICIENT_SPACE && inflated_.size() < (size_t(1) << 28)) {
            inflated_.resize(inflated_.size() * 2);
            continue;
        }
        // A pass that used no input would repeat for ever, so it counts as corrupt too.
        if (rc != LIBDEFLATE_SUCCESS || used == 0) return fail("Corrupt compressed data");
        if (produced && !writeAll(fd, inflated_.data(), produced)) return fail(std::strerror(errno));
        if (running) running->add(inflated_.data(), produced);
        in += used;
        // What is left begins with the next gzip member: a chunk of 900 bytes made of members of
        // 500 and 400 takes two passes.
        left -= used;
    }
    return std::nullopt;
}

}  // namespace vantorell::farmsim
