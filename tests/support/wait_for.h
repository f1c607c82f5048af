#pragma once

// Tests drive the launcher's jobs from plain test code: wait_for runs the event loop until the job
// has ended and gives its result, or throws what the job threw.

#include <QEventLoop>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <QCoro/QCoroTask>

namespace test_support {

template <typename T>
T wait_for(QCoro::Task<T> job) {
    QEventLoop loop;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr failure;
    bool ended = false;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await job;
                result.emplace(true);
            } else {
                result.emplace(co_await job);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        ended = true;
        loop.quit();
    };
    const QCoro::Task<> running = runner();
    while (!ended) {
        // After QCoreApplication::exit every loop returns at once until the main loop has: the job
        // could never end here, and its frame refers to this one.
        if (loop.exec() != 0 && !ended) {
            std::fputs("wait_for: the event loop was ended from outside while a job ran\n", stderr);
            std::abort();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

}  // namespace test_support
