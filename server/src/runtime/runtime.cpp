// The runtime's worker threads and how many of them to start.
#include "runtime/runtime.hpp"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "velmora/text.hpp"

namespace velmora {
namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::size_t affinity_cpus() {
    for (int size = CPU_SETSIZE; size <= (1 << 20); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        if (::sched_getaffinity(0, bytes, set) == 0) {
            const int count = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            return static_cast<std::size_t>(std::max(count, 1));
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;  // EINVAL: the mask is larger than our set
    }
    unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : hardware;
}

struct CgroupMount {
    std::string root;  // the part of the hierarchy that the mount shows
    std::string mount_point;
};

// The mount of the cgroup v2 hierarchy, or of the v1 hierarchy that holds the
// "cpu" controller, from /proc/self/mountinfo.
std::optional<CgroupMount> find_cgroup_mount(std::string_view mountinfo, bool v2) {
    for (auto line : split(mountinfo, '\n')) {
        auto dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        auto fields = split(line.substr(0, dash), ' ');
        auto tail = split(line.substr(dash + 3), ' ');
        if (fields.size() < 5 || tail.size() < 3) continue;
        if (v2 ? tail[0] != "cgroup2" : tail[0] != "cgroup") continue;
        if (!v2) {
            auto options = split(tail[2], ',');
            if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
        }
        return CgroupMount{std::string(fields[3]), std::string(fields[4])};
    }
    return std::nullopt;
}

// The directory of this process's cgroup under `mount`, given its path in
// the hierarchy.
std::optional<std::string> cgroup_directory(const CgroupMount& mount, std::string_view path) {
    std::string_view root = mount.root == "/" ? std::string_view() : std::string_view(mount.root);
    if (!path.starts_with(root)) return std::nullopt;
    path.remove_prefix(root.size());
    return mount.mount_point + std::string(path);
}

// The smallest limit from the cgroup up to the top of the mount: a parent's
// quota binds its children too.
template <class ReadLimit>
std::optional<std::size_t> smallest_limit(std::string directory, const std::string& top,
                                          ReadLimit read_limit) {
    std::optional<std::size_t> smallest;
    while (true) {
        if (auto limit = read_limit(directory)) smallest = std::min(smallest.value_or(*limit), *limit);
        if (directory.size() <= top.size()) break;
        auto slash = directory.rfind('/');
        if (slash == std::string::npos || slash < top.size()) break;
        directory.resize(std::max(slash, top.size()));
    }
    return smallest;
}

std::optional<std::size_t> cgroup_cpu_limit() {
    auto cgroups = read_file("/proc/self/cgroup");
    auto mountinfo = read_file("/proc/self/mountinfo");
    if (!cgroups || !mountinfo) return std::nullopt;
    for (auto line : split(*cgroups, '\n')) {
        auto parts = split(line, ':');
        if (parts.size() < 3) continue;
        std::string_view path = line.substr(parts[0].size() + parts[1].size() + 2);
        const bool v2 = parts[0] == "0" && parts[1].empty();
        if (!v2) {
            auto controllers = split(parts[1], ',');
            if (std::find(controllers.begin(), controllers.end(), "cpu") == controllers.end()) continue;
        }
        auto mount = find_cgroup_mount(*mountinfo, v2);
        if (!mount) continue;
        auto directory = cgroup_directory(*mount, path);
        if (!directory) continue;
        if (v2) {
            return smallest_limit(*directory, mount->mount_point, [](const std::string& dir) {
                auto text = read_file(dir + "/cpu.max");
                return text ? cpu_limit_from_cpu_max(*text) : std::nullopt;
            });
        }
        return smallest_limit(
            *directory, mount->mount_point, [](const std::string& dir) -> std::optional<std::size_t> {
                auto quota_text = read_file(dir + "/cpu.cfs_quota_us");
                auto period_text = read_file(dir + "/cpu.cfs_period_us");
                if (!quota_text || !period_text) return std::nullopt;
                auto quota = parse_integer(*quota_text);
                auto period = parse_integer(*period_text);
                if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
                return static_cast<std::size_t>(std::max<std::int64_t>(*quota / *period, 1));
            });
    }
    return std::nullopt;
}

}  // namespace

void run_worker(boost::asio::io_context& context) {
    while (true) {
        try {
            context.run();
            return;
        } catch (const std::exception& error) {
            VLOG_ERROR(log::SERVER, "A task failed: {}", error.what());
        } catch (...) {
            VLOG_ERROR(log::SERVER, "A task failed");
        }
    }
}

Result<std::size_t> parse_worker_threads(std::string_view value) {
    auto invalid = [] { return fail("{} must be a whole number greater than 0", WORKER_THREADS_VARIABLE); };
    if (value.empty() || !is_valid_utf8(value)) return invalid();
    std::size_t count = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
    if (ec != std::errc{} || end != value.data() + value.size() || count == 0) return invalid();
    return count;
}

std::optional<std::size_t> cpu_limit_from_cpu_max(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    auto parts = split(text, ' ');
    if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
    auto quota = parse_integer(parts[0]);
    auto period = parse_integer(parts[1]);
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return static_cast<std::size_t>(std::max<std::int64_t>(*quota / *period, 1));
}

std::size_t available_cpus() {
    std::size_t cpus = affinity_cpus();
    if (auto limit = cgroup_cpu_limit()) cpus = std::min(cpus, *limit);
    return std::max<std::size_t>(cpus, 1);
}

Result<std::unique_ptr<Runtime>> Runtime::build(std::size_t workers) {
    std::unique_ptr<Runtime> runtime(new Runtime);
    workers = std::max<std::size_t>(workers, 1);
    // The system refuses an event loop's descriptors (Boost's error) or a
    // thread (the standard library's): either is the runtime not being built.
    auto refused = [&runtime](const char* what, int code) -> Result<std::unique_ptr<Runtime>> {
        runtime->shutdown();
        return fail("{}: {}", what, system_error_text(code));
    };
    try {
        runtime->start(workers);
    } catch (const boost::system::system_error& error) {
        return refused("event loop", error.code().value());
    } catch (const std::system_error& error) {
        return refused("worker thread", error.code().value());
    }
    return runtime;
}

void Runtime::start(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) {
        // One thread per context: work it posts to itself runs on it without
        // waking anyone.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        work_.emplace_back(contexts_.back()->get_executor());
        // The event loop's own descriptors (epoll, its wake-up and timer
        // descriptors) come with the first timer: make them now, so the
        // count of open descriptors does not grow with the first connections.
        boost::asio::steady_timer(*contexts_.back());
    }
    for (std::size_t i = 1; i <= workers; ++i) loops_.push_back(contexts_[i % workers]->get_executor());
    workers_.reserve(workers);
    for (auto& context : contexts_)
        workers_.emplace_back([context = context.get()] { run_worker(*context); });
    trimmer_ = std::thread([this] {
        std::unique_lock lock(trimmer_mutex_);
        while (!trimmer_wake_.wait_for(lock, MEMORY_TRIM_INTERVAL, [this] { return trimmer_stop_; }))
            ::malloc_trim(0);
    });
}

void Runtime::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    if (trimmer_.joinable()) {
        {
            std::lock_guard lock(trimmer_mutex_);
            trimmer_stop_ = true;
        }
        trimmer_wake_.notify_all();
        trimmer_.join();
    }
    work_.clear();
    for (auto& context : contexts_) context->stop();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    // Before the io_contexts go: dropped jobs resume their callers through
    // them, and a job that finishes from now on leaves them alone.
    shutdown_blocking_pool();
    // Destroying an io_context destroys every pending handler, and with them
    // the frames of all tasks still running: their sockets and queues close.
    // The main body's context goes last.
    while (!contexts_.empty()) contexts_.pop_back();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace velmora
