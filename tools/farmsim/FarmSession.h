#pragma once
// The farm's side of one conversation: the agent's introduction, its
// commands and the corral of its current upload. No sockets here; the server
// feeds messages in and sends what comes back.
#include "FarmState.h"
#include "farmtalk/FarmMessage.h"

#include <functional>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <memory>
#include <vector>

struct libdeflate_decompressor;

namespace vantorell::farmsim {

class FarmSession {
public:
    using LogFunction = std::function<void(const std::string &)>;
    FarmSession(FarmState &state, LogFunction log, std::vector<int> ports = {});
    ~FarmSession();
    FarmSession(const FarmSession &) = delete;
    FarmSession &operator=(const FarmSession &) = delete;

    // What to send back for one message of the agent (fields without the number).
    std::vector<Message> handle(const Message &message);

    bool introduced() const { return introduced_; }
    // Whether the agent said it takes files ("iam" ... "True").
    bool receiving() const { return receiving_; }
    const std::string &account() const { return account_; }
    // Closes the corral's open files (the conversation ended).
    void closeFiles();

    // Told when the agent settled a delivery: "intact", or "subversion_error"
    // for a build it could not install.
    using DeliveryDone = std::function<void(const std::string &wire, const std::string &outcome)>;
    void onDeliveryDone(DeliveryDone done) { deliveryDone_ = std::move(done); }

    // Queues a file for delivery to the agent ("filestatus", then "filewrite"s).
    void offerFile(const std::string &path, const std::string &wire);
    // The next delivery message when a connection can take one (engine producer).
    std::optional<Message> nextOutgoing();
    bool delivering() const { return !outgoing_.empty(); }

private:
    // Inflates gzip chunks; made on the first one and kept for the session.
    std::shared_ptr<::libdeflate_decompressor> inflater_;
    std::vector<char> inflated_;
    // The reply fields of a command, absent for an unknown one.
    std::optional<Message> command(const Message &m, std::vector<Message> &pushes);
    Json information(const std::vector<std::string> &items);
    Message corralStatus(const std::string &wire, const std::string &sizeText, const std::string &checksum);
    std::optional<Message> corralWrite(const std::string &wire, std::string_view data, const std::string &encoding);
    Message holdList() const;
    bool ownsJob(const std::string &name) const;
    // The logs of the slices of a job that render now.
    Json sliceLogs(const std::string &name, const Json &job) const;
    std::vector<Message> receiveStatus(const std::string &wire, const std::string &sizeText, const std::string &checksum);
    std::vector<Message> receiveWrite(const std::string &wire, std::string_view data);
    void deliveryAnswer(const Message &m);
    std::string receivedFolder() const;

    // A file on its way to the agent.
    struct Outgoing {
        std::string path, wire, checksum;
        long long size = 0;
        enum { Announce, Waiting, Sending } stage = Announce;
        int fd = -1;
        int busy = 0;           // refusals so far
        double notBefore = 0;
        bool retell = false;    // send the output folders before offering it again
    };
    std::deque<Outgoing> outgoing_;
    DeliveryDone deliveryDone_;
    // The agent's files coming in: wire name -> file descriptor.
    std::map<std::string, int> incoming_;

    FarmState &state_;
    LogFunction log_;
    std::vector<int> ports_;
    bool introduced_ = false;
    bool receiving_ = false;
    std::string account_;
    std::string agentguid_;
    std::string corralJob_;
    std::map<std::string, int> openFiles_;   // wire name -> file descriptor
    // MD5 of a corral file taken as its bytes arrive, for files written from
    // their start in this session: the closing offer is then answered without
    // reading the file again, which would hold up every connection meanwhile.
    struct RunningSum;
    std::map<std::string, std::shared_ptr<RunningSum>> runningSums_;  // wire name ->
    std::map<std::string, int> mismatches_;  // wire name -> checksum failures in a row
};

}  // namespace vantorell::farmsim
