// Runs one update of a tool in its own process and kills itself with SIGKILL at a chosen step
// boundary of the installation, the way a power cut or the operator would end it.
//
//   update_kill_probe <work dir> <server url> <branch> <tool> <status> <unix_ts> <kill at> [<signal>]
//
// <kill at> counts the step boundaries from 0; -1 runs to the end. Every boundary reached is
// printed as a line "step: <name>" on standard output before the kill, so that the test learns the steps.
// <signal> (a number) is sent instead of SIGKILL.
// The update runs as a job in the application's event loop, which SIGTERM and SIGHUP cancel as in
// the launcher; the last line says how it ended: "result: done", "result: cancelled" or "result: failed".

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <signal.h>
#include <unistd.h>

#include "autorun/application.h"
#include "autorun/branch.h"
#include "autorun/devtool.h"
#include "autorun/jobs.h"
#include "autorun/server_selection.h"
#include "autorun/update_engine.h"

int main(int argc, char** argv) {
    if (argc != 8 && argc != 9) {
        std::fprintf(stderr, "usage: update_kill_probe WORK_DIR SERVER BRANCH TOOL STATUS UNIX_TS KILL_AT [SIGNAL]\n");
        return 2;
    }
    QApplication application(argc, argv);
    if (::chdir(argv[1]) != 0) {
        std::perror("chdir");
        return 2;
    }
    autorun::nexus_selection.nexus_server_url = argv[2];
    autorun::update_global_branch(argv[3]);
    const int kill_at = std::atoi(argv[7]);
    const int signal = argc == 9 ? std::atoi(argv[8]) : SIGKILL;
    int step = 0;
    autorun::update_step_hook = [&](const std::string& name) {
        // On a line of its own: the download's console line has no line feed.
        std::printf("\nstep: %s\n", name.c_str());
        std::fflush(stdout);
        if (step++ == kill_at) {
            ::kill(::getpid(), signal);
        }
    };
    autorun::quit_on_termination_signals();
    autorun::devtool tool(argv[4]);
    tool.status = argv[5];
    tool.unix_ts = std::atoll(argv[6]);
    tool.device_visible = true;
    std::string result = "done";
    QTimer::singleShot(0, &application, [&] {
        autorun::start_job([&]() -> QCoro::Task<> {
            try {
                co_await tool.update();
            } catch (const autorun::update_cancelled&) {
                result = "cancelled";
            } catch (const std::exception& failure) {
                std::fprintf(stderr, "update failed: %s\n", failure.what());
                result = "failed";
            }
            QCoreApplication::exit(0);
        });
    });
    const int status = application.exec();
    std::printf("\nresult: %s\n", result.c_str());
    return status != 0 || result == "failed" ? 1 : 0;
}
