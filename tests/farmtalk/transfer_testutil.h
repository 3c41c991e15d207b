#pragma once
// Helpers of the folder transfer tests: an engine whose posted answers can be
// read back, a collecting log, a hand-driven clock, and files written and
// compared in fixed pieces.
#include "common/Checksum.h"
#include "farmtalk/Concurrency.h"
#include "farmtalk/IncomingFolderReceiver.h"
#include "farmtalk/OutgoingFolderSender.h"
#include "farmtalk_testutil.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fttest {

using Texts = std::vector<std::vector<std::string>>;

// Log lines from any thread.
struct LogLines {
    mutable std::mutex lock;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> function() {
        return [this](std::string_view line) {
            std::lock_guard<std::mutex> hold(lock);
            lines.emplace_back(line);
        };
    }
    bool has(const std::string &text) const {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto &line : lines)
            if (line == text) return true;
        return false;
    }
    bool hasPart(const std::string &text) const {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto &line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

// A clock the test moves by hand.
struct ManualClock {
    double now = 1000;
    vantorell::Scheduler::ClockFunction function() {
        return [this] { return now; };
    }
};

// An engine with one hand-fed connection; `take` decrypts what was posted.
struct Outbox {
    vantorell::FarmTalk engine{[](std::string_view) {}};
    vantorell::FarmConnection *connection = nullptr;
    vantorell::FarmConnection peer{-1, {}, {}, Key};

    Outbox() {
        auto c = std::make_unique<vantorell::FarmConnection>(-1, vantorell::Address{});
        c->setupSender(Key);
        connection = c.get();
        engine.add_connection(std::move(c));
    }
    // Posted messages so far, without their numbers.
    Texts take() {
        engine.fill_ready_connections();
        peer.incoming.putBytes(connection->outgoing.memoryView());
        connection->outgoing.removeLeadingBytes(connection->outgoing.len());
        peer.takeMessages();
        Texts out;
        for (auto &m : peer.message_list) {
            auto t = texts(m);
            t.erase(t.begin());
            out.push_back(std::move(t));
        }
        peer.message_list.clear();
        return out;
    }
    // Waits (up to a generous bound) for the next posted messages.
    Texts await(double seconds = 20) {
        Texts got;
        testutil::eventually(
            [&] {
                got = take();
                return !got.empty();
            },
            seconds);
        return got;
    }
};

inline void writeBytes(const std::string &path, const std::string &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string readBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Deterministic content of any size, made 1 MiB at a time.
inline void writePattern(const std::string &path, long long size, unsigned seed = 1) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (long long left = size; left > 0;) {
        for (auto &c : block) {
            state = state * 1664525u + 1013904223u;
            c = char(state >> 24);
        }
        const long long n = std::min<long long>(left, (long long)block.size());
        out.write(block.data(), std::streamsize(n));
        left -= n;
    }
}

inline std::string md5Of(const std::string &bytes) {
    const std::string path = std::filesystem::temp_directory_path() / ("md5of-" + std::to_string(::getpid()));
    writeBytes(path, bytes);
    std::string sum = vantorell::md5sum(path);
    std::remove(path.c_str());
    return sum;
}

// Everything in a folder tree, relative paths, sorted.
inline std::vector<std::string> treeOf(const std::string &folder) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(folder)) return out;
    for (auto &e : std::filesystem::recursive_directory_iterator(folder))
        out.push_back(e.path().lexically_relative(folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace fttest
