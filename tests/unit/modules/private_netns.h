// A network namespace made by the test, with only its own loopback up, so that interface changes,
// pings and scans never leave the machine.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "fixtures/process.h"

namespace test_support {

class private_netns final {
public:
    private_netns() {
        static std::atomic<int> counter{0};
        name_ = "devtools-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        if (fixtures::run_command({"ip", "netns", "add", name_}).exit_status != 0) {
            name_.clear();
            return;
        }
        if (run({"ip", "link", "set", "lo", "up"}).exit_status != 0) {
            (void)fixtures::run_command({"ip", "netns", "delete", name_});
            name_.clear();
        }
    }
    ~private_netns() {
        if (!name_.empty()) {
            (void)fixtures::run_command({"ip", "netns", "delete", name_});
        }
    }
    private_netns(const private_netns&) = delete;
    private_netns& operator=(const private_netns&) = delete;

    [[nodiscard]] bool available() const { return !name_.empty(); }
    [[nodiscard]] const std::string& name() const { return name_; }

    // A command inside the namespace.
    fixtures::command_result run(const std::vector<std::string>& argv) const {
        std::vector<std::string> full{"ip", "netns", "exec", name_};
        full.insert(full.end(), argv.begin(), argv.end());
        return fixtures::run_command(full);
    }

    // Runs `body` on a thread of its own that has entered the namespace; the processes it starts
    // inherit the namespace. Failures inside `body` are rethrown here.
    void run_inside(const std::function<void()>& body) const {
        std::exception_ptr failure;
        std::thread worker([&] {
            try {
                const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
                    throw std::runtime_error("cannot enter network namespace " + name_);
                }
                close(fd);
                body();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        worker.join();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

private:
    std::string name_;
};

}  // namespace test_support
