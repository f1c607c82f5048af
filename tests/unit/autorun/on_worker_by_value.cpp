// Built only by on_worker_by_value_test, which passes when the compiler refuses this file with
// on_worker's reason: the closure owns a string and is made inside a co_await expression.

#include <string>

#include <QCoro/QCoroTask>

#include "autorun/jobs.h"

QCoro::Task<> hash_a_named_file() {
    const std::string name = "tool";
    static_cast<void>(co_await autorun::on_worker([name] { return name.size(); }));
}
