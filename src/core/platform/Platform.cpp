/*
 * Picks the process-wide Platform and does the path arithmetic its implementations share. A path
 * is split into a root, which is never cut away, and the rest, in which repeated and trailing
 * separators count as one.
 */
#include "core/platform/Platform.h"

#include "core/platform/linux/LinuxPlatform.h"

#include <atomic>

namespace vantorell::platform {

namespace {

std::atomic<Platform *> installed{nullptr};

// Built on first use, so a process that installs its own platform beforehand need not create it.
Platform &realPlatform() {
    static LinuxPlatform real;
    return real;
}

}  // namespace

Platform &current() {
    Platform *p = installed.load(std::memory_order_acquire);
    return p ? *p : realPlatform();
}

void setCurrent(Platform *platform) { installed.store(platform, std::memory_order_release); }

namespace {

bool isSeparator(const Platform &p, char c) { return c == p.pathSeparator() || (p.isPc() && c == '/'); }

// Index one past the path's root ("/" or "C:\"), 0 when it has none.
size_t rootLength(const Platform &p, const std::string &path) {
    if (p.isMac()) return !path.empty() && path[0] == '/' ? 1 : 0;
    size_t n = 0;
    if (path.size() >= 2 && path[1] == ':') n = 2;
    if (n < path.size() && isSeparator(p, path[n])) ++n;
    return n;
}

std::string stripTrailing(const Platform &p, std::string path) {
    size_t root = rootLength(p, path);
    while (path.size() > root && isSeparator(p, path.back())) path.pop_back();
    return path;
}

}  // namespace

std::string Platform::joinPath(const std::string &folder, const std::string &name) const {
    if (folder.empty()) return name;
    if (isSeparator(*this, folder.back())) return folder + name;
    return folder + pathSeparator() + name;
}

std::string Platform::dirName(const std::string &path) const {
    std::string p = stripTrailing(*this, path);
    size_t root = rootLength(*this, p);
    size_t i = p.size();
    while (i > root && !isSeparator(*this, p[i - 1])) --i;
    // No folder before the last element: "/a" gives "/", and plain "a" gives "".
    if (i <= root) return p.substr(0, root);
    // Drop the separators between the folder and the last element, keep the root's.
    size_t end = i - 1;
    while (end > root && isSeparator(*this, p[end - 1])) --end;
    // For "/a//b" i is 4 and end drops from 3 to 2, which leaves "/a".
    return p.substr(0, std::max(end, root));
}

std::string Platform::baseName(const std::string &path) const {
    std::string p = stripTrailing(*this, path);
    size_t root = rootLength(*this, p);
    size_t i = p.size();
    while (i > root && !isSeparator(*this, p[i - 1])) --i;
    // Empty when the path is only a root, such as "/".
    return p.substr(i);
}

}  // namespace vantorell::platform
